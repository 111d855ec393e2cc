#include "heal-dns/heal_dns.h"

#include "heal_verdict.h"

namespace heal_dns {

namespace {

using heal::Compare;
using heal::HealRule;

constexpr heal::RuleTable kRules{
    HealRule{"dns_resolution", Compare::Equal, 0.0, "dns_failure", "switch_to_fallback_resolver"},
    HealRule{"dns_latency_ms", Compare::Greater, 500.0, "dns_slow", "switch_resolver"},
};

}  // namespace

rb::BatchResult process(rb::RecordBatch input) { return heal::process_readings(input, kRules, heal::position_ids); }

}  // namespace heal_dns
