#include "heal-disk/heal_disk.h"

#include "heal_verdict.h"

namespace heal_disk {

namespace {

using heal::Compare;
using heal::HealRule;

// The higher threshold first: a reading above both gets the first row's verdict.
constexpr heal::RuleTable kRules{
    HealRule{"disk_usage_pct", Compare::Greater, 95.0, "disk_critical", "emergency_cleanup_and_alert"},
    HealRule{"disk_usage_pct", Compare::Greater, 85.0, "disk_low_space", "log_rotation_and_cleanup"},
};

}  // namespace

rb::BatchResult process(rb::RecordBatch input) { return heal::process_readings(input, kRules, heal::digest_ids); }

}  // namespace heal_disk
