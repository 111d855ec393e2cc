#include "heal-db/heal_db.h"

#include "heal_verdict.h"

namespace heal_db {

namespace {

using heal::Compare;
using heal::HealRule;

constexpr heal::RuleTable kRules{
    HealRule{"connection_count", Compare::Equal, 0.0, "db_disconnected", "reconnect_with_backoff"},
    HealRule{"latency_ms", Compare::Greater, 1000.0, "high_latency", "restart_connection_pool"},
};

}  // namespace

rb::BatchResult process(rb::RecordBatch input) { return heal::process_readings(input, kRules, heal::digest_ids); }

}  // namespace heal_db
