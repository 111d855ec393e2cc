/*
 * Supplies the name resolution rules to the shared heal_verdict row processing, with identifiers
 * taken from row positions.
 */
#include "heal-dns/heal_dns.h"

#include "heal_verdict.h"

namespace brindlewick::heal_dns {

namespace {

using heal_verdict::Compare;
using heal_verdict::HealRule;

// A dns_resolution of zero, of either sign, is a failure; exactly 500 ms is not slow.
constexpr heal_verdict::RuleTable kRules{
    HealRule{"dns_resolution", Compare::Equal, 0.0, "dns_failure", "switch_to_fallback_resolver"},
    HealRule{"dns_latency_ms", Compare::Greater, 500.0, "dns_slow", "switch_resolver"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_verdict::process_readings(input, kRules, heal_verdict::position_ids); }

}  // namespace brindlewick::heal_dns
