#include "heal-queue/heal_queue.h"

#include <cstdint>

#include "heal_verdict.h"
#include "number_text.h"

namespace brindlewick::heal_queue {

namespace {

using heal_verdict::Compare;
using heal_verdict::HealRule;

// The higher threshold first: a reading above both gets the first row's verdict.
constexpr heal_verdict::RuleTable kRules{
    HealRule{"queue_depth", Compare::Greater, 10000.0, "queue_overflow", "drop_oldest_and_alert"},
    HealRule{"queue_depth", Compare::Greater, 1000.0, "queue_backlog", "drain_non_critical"},
};

// Each thread's own count of the rows it has handled; no lock needed.
thread_local uint64_t ROW_COUNTER = 0;

}  // namespace

void compute_heal(const heal_verdict::ReadingVerdict&, record_batch::StringBuilder& action_id, record_batch::StringBuilder& blake3_hash) {
  const uint64_t n = ++ROW_COUNTER;
  action_id.text().push_back('a');
  number_text::append_integer(action_id.text(), n);
  action_id.close_cell();
  blake3_hash.text().push_back('h');
  number_text::append_integer(blake3_hash.text(), n);
  blake3_hash.close_cell();
}

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_verdict::process_readings(input, kRules, compute_heal); }

}  // namespace brindlewick::heal_queue
