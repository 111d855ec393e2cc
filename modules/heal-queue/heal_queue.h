// Self-healing proposals for the work queue: one HealAction row per HealthReading row.
// action_id is "a" and blake3_hash "h" followed by this thread's row count
// (compute_heal below); no digest is computed.
#pragma once

#include "record_batch.h"
#include "heal_verdict.h"

namespace brindlewick::heal_queue {

record_batch::BatchResult process(record_batch::RecordBatch input);

// The per-row step: raises this thread's row counter (from 0 on a thread's first use,
// never reset) and writes action_id "a<n>" and blake3_hash "h<n>" with the raised n. The
// numbers depend on the worker thread that serves a call, so they are unique neither
// across threads nor over the life of the process.
void compute_heal(const heal_verdict::ReadingVerdict& reading, record_batch::StringBuilder& action_id, record_batch::StringBuilder& blake3_hash);

}  // namespace brindlewick::heal_queue
