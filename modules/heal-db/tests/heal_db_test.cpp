/*
 * Pins the database verdicts at their limits and shows how the verdict and the row's content
 * decide the identifier.
 */
#include "heal-db/heal_db.h"

#include <gtest/gtest.h>

#include "test_support/heal_fixture.h"

namespace brindlewick {

namespace {

using heal_fixture::Reading;

TEST(HealDb, Verdicts) {
  // 5e-324 is the smallest positive double and 1000.0000000000001 the next one above 1000, so
  // neither comparison can have a tolerance. The last two rows show that case and a trailing space
  // matter in metric names.
  heal_fixture::expect_verdicts(heal_db::process, {
      {"connection_count", 0.0, "db_disconnected", "reconnect_with_backoff"},
      {"connection_count", -0.0, "db_disconnected", "reconnect_with_backoff"},
      {"connection_count", 1.0, "unknown", "no_action"},
      {"connection_count", 5e-324, "unknown", "no_action"},
      {"latency_ms", 1000.0, "unknown", "no_action"},
      {"latency_ms", 1000.0000000000001, "high_latency", "restart_connection_pool"},
      {"latency_ms", 1500.0, "high_latency", "restart_connection_pool"},
      {"latency_ms", 0.0, "unknown", "no_action"},
      {"Latency_ms", 1500.0, "unknown", "no_action"},
      {"connection_count ", 0.0, "unknown", "no_action"},
  });
}

TEST(HealDb, FamilyContract) { heal_fixture::expect_family_contract(heal_db::process, "latency_ms", 2000.0); }

TEST(HealDb, VerdictEntersTheIdentifierAndEqualRowsAgree) {
  // 10 ms matches no rule, so the rows differ only in the healthy flag: "unknown" and "no_action"
  // against "none" and "none".
  Reading unhealthy{"latency_ms", 10.0, false, "db-1", 5};
  Reading healthy = unhealthy;
  healthy.healthy = true;
  const auto out = heal_fixture::run(heal_db::process, {unhealthy, healthy, unhealthy});
  ASSERT_EQ(out.size(), 3u);
  // b3sum of "db-1|unknown|no_action|5" and "db-1|none|none|5", first 32 digits.
  EXPECT_EQ(out[0].action_id, "3bf8c2614b6a755b2b5642fab49ea4bc");
  EXPECT_EQ(out[1].action_id, "92cf9b0c7d28999e6138c0b1d0e132d7");
  EXPECT_NE(out[0].blake3_hash, out[1].blake3_hash);
  // Equal input gives an equal row at another position, so the position plays no part.
  EXPECT_EQ(out[0], out[2]);
}

}  // namespace

}  // namespace brindlewick
