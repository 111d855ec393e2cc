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

// An answer's bytes are progress once, when the client acknowledges them: the socket
// taking them is not the client's doing. Rows: bytes the socket takes, then the queue it
// reports, and the bytes that are new progress.
TEST(AnswerTaken, EachByteCountsOnceWhenTheClientTakesIt) {
  struct Step {
    uint64_t written;  // taken by the socket before the look
    uint64_t queued;   // still in the socket's queue at the look
    uint64_t fresh;    // newly taken by the client
  };
  const Step steps[] = {
      {65536, 65536, 0},     // the socket took a buffer's worth; the client nothing yet
      {0, 61440, 4096},      // the client took 4 KiB
      {0, 61440, 0},         // nothing more: the same bytes are not counted again
      {16384, 65536, 12288}, // more written while the client took more
      {0, 0, 65536},         // all taken
      {0, 0, 0},
      {0, 100000, 0},        // a queue above what was written (not ours) counts nothing
  };
  http::AnswerTaken answer;
  answer.start();
  uint64_t counted = 0;
  uint64_t total_written = 0;
  for (const Step& step : steps) {
    answer.written(step.written);
    total_written += step.written;
    const uint64_t fresh = answer.newly_taken(step.queued);
    EXPECT_EQ(fresh, step.fresh) << "written " << total_written << ", queued " << step.queued;
    counted += fresh;
  }
  EXPECT_EQ(counted, total_written);
}

// A client that takes an answer below the floor falls below it, however much the socket
// took at once: the progress counted is what the client took, not that plus the writes.
TEST(AnswerTaken, ASlowReaderOfABufferedAnswerFallsBelowTheFloor) {
  const auto& l = http::limits();
  const auto t0 = PayloadRate::Clock::time_point() + seconds(1000);
  PayloadRate rate;
  rate.start(t0);
  http::AnswerTaken answer;
  answer.start();
  const uint64_t buffered = 4 * l.min_payload_rate * 60;
  answer.written(buffered);  // the socket takes minutes' worth at the floor at once
  uint64_t queued = buffered;
  for (int s = 1; s <= 60; ++s) {
    queued -= l.min_payload_rate / 4;  // the client reads a quarter of the floor
    rate.add(answer.newly_taken(queued), t0 + seconds(s));
  }
  EXPECT_EQ(rate.bytes(), 60 * (l.min_payload_rate / 4));
  EXPECT_LT(rate.due(), t0 + seconds(60));
}

}  // namespace

}  // namespace brindlewick
