#include "db/connection_slots.h"

#include <algorithm>

namespace brindlewick::db {

bool ConnectionSlots::acquire_until(std::chrono::steady_clock::time_point deadline, SlotClass slot) {
  std::unique_lock lock(mu_);
  // Free slots are handed to waiters as they come, so a slot still free here is one no
  // waiter of this class or before it can take.
  if (can_take(slot)) {
    take(slot);
    return true;
  }
  auto& queue = waiters_[static_cast<int>(slot)];
  Waiter me;
  queue.push_back(&me);
  me.granted_cv.wait_until(lock, deadline, [&] { return me.granted; });
  if (me.granted) return true;  // granted as the deadline came: the slot is taken for us
  queue.erase(std::find(queue.begin(), queue.end(), &me));
  return false;
}

void ConnectionSlots::release(SlotClass slot) {
  std::lock_guard lock(mu_);
  ++free_;
  if (is_url_check(slot)) --checks_holding_;
  grant_waiters();
}

int ConnectionSlots::waiting(SlotClass slot) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_[static_cast<int>(slot)].size());
}

void ConnectionSlots::take(SlotClass slot) {
  --free_;
  if (is_url_check(slot)) ++checks_holding_;
}

void ConnectionSlots::grant_waiters() {
  for (int c = 0; c < kClasses; ++c) {
    const auto slot = static_cast<SlotClass>(c);
    auto& queue = waiters_[c];
    while (!queue.empty() && can_take(slot)) {
      Waiter* w = queue.front();
      queue.pop_front();
      take(slot);
      w->granted = true;
      // Under the lock: the waiter cannot return (and its Waiter end) before this.
      w->granted_cv.notify_one();
    }
    if (free_ == 0) return;
  }
}

}  // namespace brindlewick::db
