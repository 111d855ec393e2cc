// Progress of a transfer that waits on the client (a request body, an answer): only
// payload counts, and after a grace period it must average a minimum rate. The time by
// which the transfer falls below that floor, if no more payload comes, is what a
// connection's deadline is set to; control traffic (HTTP/2 PING, SETTINGS,
// WINDOW_UPDATE, PRIORITY) moves nothing here.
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

  // A transfer begins now, with no payload yet.
  void start(Clock::time_point now) {
    started_ = now;
    bytes_ = 0;
  }
  void add(size_t bytes) { bytes_ += bytes; }
  uint64_t bytes() const { return bytes_; }

  // When the transfer falls below the floor unless more payload comes: the end of the
  // grace period, or later once the payload so far pays for more time.
  Clock::time_point due() const {
    const Limits& l = limits();
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes_) / static_cast<double>(l.min_payload_rate)));
    return started_ + std::max<Clock::duration>(l.payload_grace, paid);
  }

 private:
  Clock::time_point started_{};
  uint64_t bytes_ = 0;
};

}  // namespace brindlewick::http
