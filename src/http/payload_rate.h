// Progress of a transfer that waits on the client (a request body, an answer): only
// payload counts, and it must keep up a minimum rate. Each payload byte buys
// 1/min_payload_rate seconds, and the transfer begins with payload_grace of time; but
// time is never banked more than payload_grace ahead, so a burst (a body sent fast, an
// answer the socket buffers take at once) followed by a trickle is cut off a grace
// period after the burst, not after the burst's worth of seconds. The time by which the
// transfer falls below that floor, if no more payload comes, is what a connection's
// deadline is set to; control traffic (HTTP/2 PING, SETTINGS, WINDOW_UPDATE, PRIORITY)
// moves nothing here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/limits.h"

namespace brindlewick::http {

class PayloadRate {
 public:
  using Clock = std::chrono::steady_clock;

  // A transfer begins at `now`, with no payload yet.
  void start(Clock::time_point now) {
    due_ = now + limits().payload_grace;
    bytes_ = 0;
  }
  void add(size_t bytes, Clock::time_point now = Clock::now()) {
    const Limits& l = limits();
    bytes_ += bytes;
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(l.min_payload_rate)));
    due_ = std::min<Clock::time_point>(due_ + paid, now + l.payload_grace);
  }
  uint64_t bytes() const { return bytes_; }

  // When the transfer falls below the floor unless more payload comes.
  Clock::time_point due() const { return due_; }

 private:
  Clock::time_point due_{};
  uint64_t bytes_ = 0;
};

// An answer's payload as the client takes it. The socket takes a buffer's worth at once
// and reports room only when much of it has drained, so a byte is progress when the
// client acknowledges it (what the socket took less what it still queues), and it is
// counted then, once.
class AnswerTaken {
 public:
  void start() { written_ = taken_ = 0; }
  void written(size_t bytes) { written_ += bytes; }
  // Given the bytes the socket still queues, those the client took since the last look.
  uint64_t newly_taken(uint64_t queued) {
    if (queued >= written_) return 0;
    const uint64_t taken = written_ - queued;
    if (taken <= taken_) return 0;
    const uint64_t fresh = taken - taken_;
    taken_ = taken;
    return fresh;
  }

 private:
  uint64_t written_ = 0;  // bytes the socket took
  uint64_t taken_ = 0;    // of those, what the client was last seen to acknowledge
};

}  // namespace brindlewick::http
