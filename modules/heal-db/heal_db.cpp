/*
 * Supplies the database's two rules and the digest-based identifiers to the shared heal_verdict
 * row processing.
 */
#include "heal-db/heal_db.h"

#include "heal_verdict.h"

namespace brindlewick::heal_db {

namespace {

using heal_verdict::Compare;
using heal_verdict::HealRule;

// Equal is exact: -0.0 matches 0.0, but 5e-324 does not. A latency of exactly 1000 is not high.
constexpr heal_verdict::RuleTable kRules{
    HealRule{"connection_count", Compare::Equal, 0.0, "db_disconnected", "reconnect_with_backoff"},
    HealRule{"latency_ms", Compare::Greater, 1000.0, "high_latency", "restart_connection_pool"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_verdict::process_readings(input, kRules, heal_verdict::digest_ids); }

}  // namespace brindlewick::heal_db
