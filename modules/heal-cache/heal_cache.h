// Self-healing proposals for the cache: one HealAction row per HealthReading row.
// action_id is the first 32 digits of H(module_id|issue_type|action_taken|checked_ts),
// blake3_hash H(action_id + module_id + issue_type + action_taken + success + checked_ts).
#pragma once

#include "record_batch.h"

namespace brindlewick::heal_cache {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::heal_cache
