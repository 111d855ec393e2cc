// Decision rows kept for a table that did not take them in time: bounded in number and
// by the memory budget, each dropped row counted on a failure line. No database needed.
#include "db/kept_log_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brindlewick::db {
namespace {

using Clock = std::chrono::steady_clock;

StoredLogRow row(std::string id, size_t url_bytes = 10) {
  return {.request_id = std::move(id), .url = std::string(url_bytes, 'u'), .decision = "block"};
}

TEST(KeptLogRows, RowsPastTheBoundAreDroppedAndCounted) {
  memory_budget::Budget budget(1u << 20);
  // (rows kept before, a row's URL bytes, what the line counting the drop says)
  struct Case {
    const char* name;
    size_t bound;
    size_t url_bytes;
    const char* line;
  };
  const Case cases[] = {
      {"bound", 2, 10, "the rows kept for the table are at their bound; 1 decision rows dropped in all"},
      {"budget", 100, 2u << 20, "the memory budget has no room for it; 1 decision rows dropped in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptLogRows kept(c.bound, budget);
    const size_t fits = c.url_bytes < 1000 ? c.bound : 0;
    for (size_t i = 0; i < fits; ++i) ASSERT_TRUE(kept.keep(row("r" + std::to_string(i), c.url_bytes)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(kept.keep(row("over", c.url_bytes)));
    EXPECT_FALSE(kept.keep(row("over2", c.url_bytes)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("brindlewick: failure: database step log_traffic: row dropped: " + std::string(c.line)),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("2 decision rows dropped in all"), std::string::npos) << err;
    EXPECT_EQ(kept.dropped(), 2u);
    EXPECT_EQ(kept.size(), fits);
  }
  EXPECT_EQ(budget.in_use(), 0u);  // every kept row gave its share back
}

// Rows come out oldest first, each holding its share of the budget until written; a row
// put back comes out first again.
TEST(KeptLogRows, OldestFirstAndCountedUntilWritten) {
  memory_budget::Budget budget(1u << 20);
  KeptLogRows kept(10, budget);
  ASSERT_TRUE(kept.keep(row("a", 1000)));
  ASSERT_TRUE(kept.keep(row("b")));
  EXPECT_GE(budget.in_use(), 1000u);
  auto first = kept.take_oldest(Clock::now());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->row.request_id, "a");
  EXPECT_GE(budget.in_use(), 1000u);
  kept.put_back(std::move(*first));
  auto again = kept.take_oldest(Clock::now());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->row.request_id, "a");
  again.reset();  // written
  EXPECT_LT(budget.in_use(), 1000u);
  EXPECT_EQ(kept.take_oldest(Clock::now())->row.request_id, "b");
  EXPECT_FALSE(kept.take_oldest(Clock::now()));
  EXPECT_EQ(budget.in_use(), 0u);
  kept.stop();
  EXPECT_FALSE(kept.take_oldest(Clock::now() + std::chrono::hours(1)));  // stop ends the wait
}

}  // namespace
}  // namespace brindlewick::db
