/*
 * Checks that a failure becomes one line, its line break turned into a space, and that the rate
 * limiter, fed made-up times instead of real waiting, reports on the next admitted write how many
 * it held back.
 */
#include "failure_log.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(FailureLog, LineIsOneLineWithSourceKindAndMessage) {
  EXPECT_EQ(failure_log::format_line("database step domain_lookup", "57014",
                                     "canceling statement\ndue to timeout"),
            "brindlewick: failure: database step domain_lookup: 57014: canceling statement due to timeout");
}

TEST(FailureLog, RateLimiterCountsWhatItSuppressed) {
  failure_log::RateLimiter limiter(2, milliseconds(1000));
  const auto t0 = Clock::now();
  struct Case {
    milliseconds at;
    bool write;
    uint64_t suppressed_before;
  };
  // The two writes at 0 and 10 use up the opening burst; after that one passes per 1000 ms, so
  // 1020 is admitted, 1030 is not, and 2030 reports the two refused between.
  const Case cases[] = {
      {milliseconds(0), true, 0},   {milliseconds(10), true, 0},  {milliseconds(20), false, 0},
      {milliseconds(30), false, 0}, {milliseconds(1020), true, 2}, {milliseconds(1030), false, 0},
      {milliseconds(1040), false, 0}, {milliseconds(2030), true, 2},
  };
  for (const auto& c : cases) {
    const auto d = limiter.admit(t0 + c.at);
    EXPECT_EQ(d.write, c.write) << c.at.count();
    EXPECT_EQ(d.suppressed_before, c.suppressed_before) << c.at.count();
  }
}

}  // namespace

}  // namespace brindlewick
