/*
 * Pins the cache verdicts at and around both limits, then runs the shared fixture's contract check
 * on the same process function.
 */
#include "heal-cache/heal_cache.h"

#include <gtest/gtest.h>

#include "test_support/heal_fixture.h"

namespace brindlewick {

namespace {

TEST(HealCache, Verdicts) {
  // 0.09999999999999999 is the nearest double below 0.1, so the first two rows fix the limit
  // exactly. Metric names must match in case too.
  heal_fixture::expect_verdicts(heal_cache::process, {
      {"hit_rate", 0.1, "unknown", "no_action"},
      {"hit_rate", 0.09999999999999999, "cache_stale", "clear_and_rebuild_cache"},
      {"hit_rate", 0.05, "cache_stale", "clear_and_rebuild_cache"},
      {"hit_rate", -0.0, "cache_stale", "clear_and_rebuild_cache"},
      {"hit_rate", 0.5, "unknown", "no_action"},
      {"size_mb", 1024.0, "unknown", "no_action"},
      {"size_mb", 2048.0, "cache_oversized", "evict_lru_entries"},
      {"size_mb", 0.05, "unknown", "no_action"},  // each rule keeps to its own metric
      {"HIT_RATE", 0.05, "unknown", "no_action"},
  });
}

TEST(HealCache, FamilyContract) { heal_fixture::expect_family_contract(heal_cache::process, "size_mb", 4096.0); }

}  // namespace

}  // namespace brindlewick
