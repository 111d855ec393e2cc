// Built-in blocklist lookup: UrlRequest rows in, BlockDecision rows out; a URL whose
// host (or a parent domain of it) is in the built-in table is blocked.
#pragma once

#include "record_batch.h"

namespace brindlewick::blocklist_lookup {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::blocklist_lookup
