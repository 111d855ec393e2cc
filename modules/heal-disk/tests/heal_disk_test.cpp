/*
 * Pins the disk verdicts around both thresholds and checks one complete output row against known
 * digests.
 */
#include "heal-disk/heal_disk.h"

#include <gtest/gtest.h>

#include "test_support/heal_fixture.h"

namespace brindlewick {

namespace {

using heal_fixture::Reading;

TEST(HealDisk, Verdicts) {
  // 95.0 is not above the first limit, so it falls through to the second rule. 85.00000000000001
  // is the next double above 85 and already matches. "disk_usage" shows that a shortened name
  // finds no rule.
  heal_fixture::expect_verdicts(heal_disk::process, {
      {"disk_usage_pct", 95.1, "disk_critical", "emergency_cleanup_and_alert"},
      {"disk_usage_pct", 1e300, "disk_critical", "emergency_cleanup_and_alert"},
      {"disk_usage_pct", 95.0, "disk_low_space", "log_rotation_and_cleanup"},
      {"disk_usage_pct", 85.00000000000001, "disk_low_space", "log_rotation_and_cleanup"},
      {"disk_usage_pct", 85.0, "unknown", "no_action"},
      {"disk_usage_pct", -0.0, "unknown", "no_action"},
      {"disk_usage", 99.0, "unknown", "no_action"},
  });
}

TEST(HealDisk, FamilyContract) { heal_fixture::expect_family_contract(heal_disk::process, "disk_usage_pct", 99.0); }

TEST(HealDisk, DigestVector) {
  // action_id: first 32 digits of b3sum("disk-01|disk_critical|emergency_cleanup_and_alert|42");
  // hash: b3sum(action_id + "disk-01disk_criticalemergency_cleanup_and_alerttrue42").
  const auto out = heal_fixture::run(heal_disk::process, {Reading{"disk_usage_pct", 97.5, false, "disk-01", 42}});
  // Stops the test here on a wrong count, before out[0] is read.
  ASSERT_EQ(out.size(), 1u);
  // 97.5 exceeds both limits and must get the critical verdict. The outer parentheses keep the
  // macro from splitting the braced list at its commas.
  EXPECT_EQ(out[0], (heal_fixture::Action{"1ba331f5497d2ed797c7061dcc5ea7bb", "disk-01", "disk_critical",
                                          "emergency_cleanup_and_alert", true, 42,
                                          "cf58eec70ce3fd85cad6a13553f58e6cd09c75b2df2e6b368f3493cc25bb63c2"}));
}

}  // namespace

}  // namespace brindlewick
