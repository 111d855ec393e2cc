// The payload rate floor: payload buys time at the minimum rate, never more than the
// grace period ahead, so a burst followed by a trickle is cut off soon after the burst.
#include "http/payload_rate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brindlewick {

namespace {

using http::PayloadRate;
using std::chrono::seconds;

TEST(PayloadRate, BurstThenTrickleIsDueAGraceAfterTheBurst) {
  const auto& l = http::limits();
  const auto t0 = PayloadRate::Clock::time_point() + seconds(1000);
  PayloadRate rate;
  rate.start(t0);
  EXPECT_EQ(rate.due(), t0 + l.payload_grace);

  // Two MiB at once would pay for over half an hour; only a grace period is banked.
  rate.add(2 * 1024 * 1024, t0 + seconds(1));
  EXPECT_EQ(rate.due(), t0 + seconds(1) + l.payload_grace);
  // A byte now and then buys next to nothing.
  rate.add(1, t0 + seconds(5));
  rate.add(1, t0 + seconds(9));
  EXPECT_LT(rate.due(), t0 + seconds(1) + l.payload_grace + seconds(1));
  EXPECT_EQ(rate.bytes(), 2u * 1024 * 1024 + 2);
}

TEST(PayloadRate, SteadyPayloadAtTheFloorKeepsUp) {
  const auto& l = http::limits();
  const auto t0 = PayloadRate::Clock::time_point() + seconds(1000);
  PayloadRate rate;
  rate.start(t0);
  for (int s = 1; s <= 100; ++s) rate.add(l.min_payload_rate, t0 + seconds(s));
  EXPECT_GE(rate.due(), t0 + seconds(100) + l.payload_grace - seconds(1));
  // Below the floor the deadline closes in on the present.
  for (int s = 101; s <= 200; ++s) rate.add(l.min_payload_rate / 2, t0 + seconds(s));
  EXPECT_LT(rate.due(), t0 + seconds(200));
}

}  // namespace

}  // namespace brindlewick
