// Blocklist file parser: the text under the key "file_content" of a KeyValueBatch, one
// "domain,category" entry per line, becomes BlocklistEntry rows (source "blocklist_file").
// Nothing is stored.
#pragma once

#include "batch.h"

namespace blocklist_load {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace blocklist_load
