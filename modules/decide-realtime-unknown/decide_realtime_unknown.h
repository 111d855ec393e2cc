// Real-time decision on not-yet-classified URLs: UrlRequest rows in, BlockDecision rows
// out. A host (or a parent domain of it) in the built-in table is blocked at once; any
// other URL is allowed for now with the tier "pending" until it is classified.
#pragma once

#include "record_batch.h"

namespace brindlewick::decide_realtime_unknown {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::decide_realtime_unknown
