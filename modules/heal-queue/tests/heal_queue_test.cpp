#include "heal-queue/heal_queue.h"

#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "test_support/heal_fixture.h"

namespace brindlewick {

namespace {

using heal_fixture::Reading;

std::vector<std::pair<std::string, std::string>> ids(const std::vector<heal_fixture::Action>& out) {
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& a : out) v.emplace_back(a.action_id, a.blake3_hash);
  return v;
}

using Ids = std::vector<std::pair<std::string, std::string>>;

TEST(HealQueue, Verdicts) {
  heal_fixture::expect_verdicts(heal_queue::process, {
      {"queue_depth", 10000.0, "queue_backlog", "drain_non_critical"},
      {"queue_depth", 10000.5, "queue_overflow", "drop_oldest_and_alert"},
      {"queue_depth", 1000.0, "unknown", "no_action"},
      {"queue_depth", 1000.0000000000001, "queue_backlog", "drain_non_critical"},
      {"queue_depth", -0.0, "unknown", "no_action"},
  });
}

TEST(HealQueue, FamilyContract) { heal_fixture::expect_family_contract(heal_queue::process, "queue_depth", 20000.0); }

// Each thread counts the rows it handles, healthy and unmatched ones too, and never starts
// again; a zero-row call does not move the count. Run on fresh threads so that the other
// tests of this binary cannot have moved the counts.
TEST(HealQueue, RowCounterIsPerThread) {
  std::thread([] {
    EXPECT_EQ(ids(heal_fixture::run(heal_queue::process,
                                    {{"queue_depth", 20000.0}, {std::nullopt, std::nullopt, true}})),
              (Ids{{"a1", "h1"}, {"a2", "h2"}}));
    EXPECT_EQ(heal_fixture::run(heal_queue::process, {}).size(), 0u);
    EXPECT_EQ(ids(heal_fixture::run(heal_queue::process, {{"other", 1.0}})), (Ids{{"a3", "h3"}}));
    std::thread([] {
      EXPECT_EQ(ids(heal_fixture::run(heal_queue::process, {{"queue_depth", 5.0}})), (Ids{{"a1", "h1"}}));
    }).join();
    EXPECT_EQ(ids(heal_fixture::run(heal_queue::process, {{"queue_depth", 5.0}})), (Ids{{"a4", "h4"}}));
  }).join();
}

}  // namespace

}  // namespace brindlewick
