#include "heal-disk/heal_disk.h"

#include "heal_verdict.h"

namespace brindlewick::heal_disk {

namespace {

using heal_verdict::Compare;
using heal_verdict::HealRule;

// The higher threshold first: a reading above both gets the first row's verdict.
constexpr heal_verdict::RuleTable kRules{
    HealRule{"disk_usage_pct", Compare::Greater, 95.0, "disk_critical", "emergency_cleanup_and_alert"},
    HealRule{"disk_usage_pct", Compare::Greater, 85.0, "disk_low_space", "log_rotation_and_cleanup"},
};

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) { return heal_verdict::process_readings(input, kRules, heal_verdict::digest_ids); }

}  // namespace brindlewick::heal_disk
