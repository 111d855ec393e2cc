/*
 * Hands out a limited number of slots as Pass objects, whose destruction frees the slot and wakes
 * one waiter.
 */
#include "call_gate.h"

#include <algorithm>

namespace brindlewick::call_gate {

namespace {
// How often a waiter looks at its cancellation flag.
constexpr std::chrono::milliseconds kCancelCheck{50};
}  // namespace

// A moved-from pass has a null gate, so each slot is given back once.
Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave();
}

std::variant<Pass, Refusal> Gate::enter(std::chrono::milliseconds max_wait, const std::atomic<bool>* cancelled) {
  const auto is_cancelled = [cancelled] { return cancelled != nullptr && cancelled->load(std::memory_order_relaxed); };
  std::unique_lock lock(mu_);
  if (inside_ < slots_) {
    ++inside_;
    return Pass(this);
  }
  // With a `max_wait` of zero or less, the call only tries for a slot.
  if (waiting_ >= max_waiting_ || max_wait.count() <= 0) return Refusal::Full;
  ++waiting_;
  const auto until = std::chrono::steady_clock::now() + max_wait;
  for (;;) {
    if (is_cancelled()) {
      --waiting_;
      return Refusal::Cancelled;
    }
    if (inside_ < slots_) {
      --waiting_;
      ++inside_;
      return Pass(this);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      --waiting_;
      return Refusal::Full;
    }
    // Sleeps in short steps because setting the flag does not signal freed_: a 120 ms wait wakes
    // at about 50, 100 and 120 ms.
    freed_.wait_until(lock, std::min(until, now + kCancelCheck));
  }
}

size_t Gate::inside() const {
  std::lock_guard lock(mu_);
  return inside_;
}

void Gate::leave() {
  {
    std::lock_guard lock(mu_);
    --inside_;
  }
  freed_.notify_one();
}

}  // namespace brindlewick::call_gate
