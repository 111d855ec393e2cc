#include "heal-db/heal_db.h"

#include "heal_verdict.h"

namespace brindlewick::heal_db {

namespace {

using heal_family::Compare;
using heal_family::HealRule;

constexpr heal_family::RuleTable kRules{
    HealRule{"connection_count", Compare::Equal, 0.0, "db_disconnected", "reconnect_with_backoff"},
    HealRule{"latency_ms", Compare::Greater, 1000.0, "high_latency", "restart_connection_pool"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_family::process_readings(input, kRules, heal_family::digest_ids); }

}  // namespace brindlewick::heal_db
