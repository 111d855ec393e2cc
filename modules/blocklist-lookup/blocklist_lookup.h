// Built-in blocklist lookup: UrlRequest rows in, BlockDecision rows out; a URL whose
// host (or a parent domain of it) is in the built-in table is blocked.
#pragma once

#include "batch.h"

namespace blocklist_lookup {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace blocklist_lookup
