// Self-healing proposals for name resolution: one HealAction row per HealthReading row.
// action_id is "a" and the row's place in the batch from 1 ("a1", "a2", ...,
// again from "a1" in every call), blake3_hash H(action_id + module_id + issue_type +
// action_taken + success + checked_ts).
#pragma once

#include "record_batch.h"

namespace brindlewick::heal_dns {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::heal_dns
