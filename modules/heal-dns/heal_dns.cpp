#include "heal-dns/heal_dns.h"

#include "heal_verdict.h"

namespace brindlewick::heal_dns {

namespace {

using heal_family::Compare;
using heal_family::HealRule;

constexpr heal_family::RuleTable kRules{
    HealRule{"dns_resolution", Compare::Equal, 0.0, "dns_failure", "switch_to_fallback_resolver"},
    HealRule{"dns_latency_ms", Compare::Greater, 500.0, "dns_slow", "switch_resolver"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_family::process_readings(input, kRules, heal_family::position_ids); }

}  // namespace brindlewick::heal_dns
