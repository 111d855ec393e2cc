#include "db/connection_slots.h"

#include <algorithm>
#include <utility>

namespace brindlewick::db {

namespace {

// The order in which waiters are served.
constexpr SlotClass kServeOrder[] = {SlotClass::UrlCheckLog, SlotClass::UrlCheckStep, SlotClass::General,
                                     SlotClass::UrlCheckBegin};

}  // namespace

ConnectionSlots::ConnectionSlots(int total, int check_share, int check_connects, int max_begun)
    : free_(total),
      check_share_(check_share),
      others_share_(total - check_share),
      check_connects_(check_connects),
      max_begun_(max_begun) {}

bool ConnectionSlots::checks_waiting() const {
  return !waiters_[static_cast<int>(SlotClass::UrlCheckLog)].empty() ||
         !waiters_[static_cast<int>(SlotClass::UrlCheckStep)].empty() ||
         !waiters_[static_cast<int>(SlotClass::UrlCheckBegin)].empty();
}

bool ConnectionSlots::can_take(SlotClass slot) const {
  if (free_ == 0) return false;
  if (!is_url_check(slot)) return others_holding_ < others_share_ || !checks_waiting();
  if (slot == SlotClass::UrlCheckBegin && max_begun_ > 0 && checks_begun_ >= max_begun_) return false;
  return checks_holding_ < check_share_ && (check_connects_ <= 0 || checks_connecting_ < check_connects_);
}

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
  queue.push_back(&me);  // nothing is taken yet should this throw
  me.granted_cv.wait_until(lock, deadline, [&] { return me.granted; });
  if (me.granted) return true;  // granted as the deadline came: the slot is taken for us
  queue.erase(std::find(queue.begin(), queue.end(), &me));
  // A check that stops waiting may lift the cap of other callers.
  grant_waiters();
  return false;
}

void ConnectionSlots::end_connect() {
  if (check_connects_ <= 0) return;
  std::lock_guard lock(mu_);
  --checks_connecting_;
  grant_waiters();
}

void ConnectionSlots::release(SlotClass slot) {
  std::lock_guard lock(mu_);
  ++free_;
  if (is_url_check(slot))
    --checks_holding_;
  else
    --others_holding_;
  grant_waiters();
}

void ConnectionSlots::end_check() {
  if (max_begun_ <= 0) return;
  std::lock_guard lock(mu_);
  --checks_begun_;
  grant_waiters();
}

int ConnectionSlots::waiting(SlotClass slot) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_[static_cast<int>(slot)].size());
}

void ConnectionSlots::take(SlotClass slot) {
  --free_;
  if (is_url_check(slot)) {
    ++checks_holding_;
    if (check_connects_ > 0) ++checks_connecting_;
    if (slot == SlotClass::UrlCheckBegin && max_begun_ > 0) ++checks_begun_;
  } else {
    ++others_holding_;
  }
}

void ConnectionSlots::grant_waiters() {
  for (const SlotClass slot : kServeOrder) {
    auto& queue = waiters_[static_cast<int>(slot)];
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

ConnectionSlots::Hold ConnectionSlots::hold_until(std::chrono::steady_clock::time_point deadline, SlotClass slot) {
  if (!acquire_until(deadline, slot)) return {};
  return Hold(this, slot);  // no allocation between the take and the Hold
}

ConnectionSlots::Hold::Hold(Hold&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      slot_(other.slot_),
      connecting_(other.connecting_),
      begun_(other.begun_) {}

ConnectionSlots::Hold& ConnectionSlots::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    slots_ = std::exchange(other.slots_, nullptr);
    slot_ = other.slot_;
    connecting_ = other.connecting_;
    begun_ = other.begun_;
  }
  return *this;
}

void ConnectionSlots::Hold::end_connect() {
  if (slots_ != nullptr && std::exchange(connecting_, false)) slots_->end_connect();
}

void ConnectionSlots::Hold::hand_on() {
  end_connect();
  slots_ = nullptr;
}

void ConnectionSlots::Hold::reset() {
  if (slots_ == nullptr) return;
  end_connect();
  ConnectionSlots* slots = std::exchange(slots_, nullptr);
  slots->release(slot_);
  if (std::exchange(begun_, false)) slots->end_check();
}

}  // namespace brindlewick::db
