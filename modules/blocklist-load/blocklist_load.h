// Blocklist file parser: the text under the key "file_content" of a KeyValueBatch, one
// "domain,category" entry per line, becomes BlocklistEntry rows (source "blocklist_file").
// Nothing is stored.
#pragma once

#include "record_batch.h"

namespace brindlewick::blocklist_load {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::blocklist_load
