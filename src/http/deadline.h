// One connection's time limit: a single timer that ends the connection when the current
// deadline passes. Moving the deadline (on every bit of progress) only stores a time;
// the timer is re-armed when it fires early, so progress costs no timer operation.
// Used only from the connection's own I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/limits.h"

namespace brindlewick::http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // `on_expire` runs (once per expiry) while `owner` is still alive.
  void bind(std::weak_ptr<void> owner, std::function<void()> on_expire) {
    owner_ = std::move(owner);
    on_expire_ = std::move(on_expire);
  }

  void at(Clock::time_point when) {
    when_ = when;
    if (!waiting_ || when < timer_.expiry()) wait(when);
  }
  void after(Duration d) { at(Clock::now() + d); }
  // No time limit until the next at/after (e.g. while a handler runs on the pool).
  void clear() { when_ = Clock::time_point::max(); }
  void cancel() {
    clear();
    if (waiting_) {
      ++generation_;
      waiting_ = false;
      timer_.cancel();
    }
  }

 private:
  void wait(Clock::time_point when) {
    timer_.expires_at(when);  // cancels a pending wait, whose handler then sees a new generation
    waiting_ = true;
    timer_.async_wait([this, owner = owner_, generation = ++generation_](boost::system::error_code) {
      auto alive = owner.lock();
      if (!alive || generation != generation_) return;
      waiting_ = false;
      if (when_ == Clock::time_point::max()) return;
      if (Clock::now() >= when_) {
        when_ = Clock::time_point::max();
        return on_expire_();
      }
      wait(when_);
    });
  }

  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  std::function<void()> on_expire_;
  Clock::time_point when_ = Clock::time_point::max();
  uint64_t generation_ = 0;
  bool waiting_ = false;
};

}  // namespace brindlewick::http
