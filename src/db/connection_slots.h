// The bound on the connections this process holds open at once, and the order in which
// waiting callers get a freed slot.
//
// A URL check runs up to six steps, each on a connection of its own. When checks arrive
// faster than the database accepts connections, a check that has begun must not lose its
// later steps (the blocklist, the log row) to new checks taking their first slot: those
// steps would time out, and a check decided without its tables lets blocked pages
// through. So a freed slot goes to work begun first, and a new check waits last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace brindlewick::db {

// Who asks for a slot, in the order a freed slot is served: other callers (statistics,
// the domain lookup route) first; then URL checks: the log row of a decided check, the
// other steps of a check that has begun, and a new check's first step last.
enum class SlotClass { General, UrlCheckLog, UrlCheckStep, UrlCheckBegin };

inline bool is_url_check(SlotClass slot) { return slot != SlotClass::General; }

class ConnectionSlots {
 public:
  // `total` slots, of which URL checks together hold at most `check_share`.
  ConnectionSlots(int total, int check_share) : free_(total), check_share_(check_share) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Takes a slot, waiting for one until `deadline` at most; false when none came. Waiters
  // of one class are served in the order they came.
  bool acquire_until(std::chrono::steady_clock::time_point deadline, SlotClass slot);
  void release(SlotClass slot);

  // Callers of the class waiting now.
  int waiting(SlotClass slot) const;

 private:
  struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;
  };
  static constexpr int kClasses = 4;

  bool can_take(SlotClass slot) const { return free_ > 0 && (!is_url_check(slot) || checks_holding_ < check_share_); }
  void take(SlotClass slot);
  // Hands free slots to the waiters first in order, while any can take one.
  void grant_waiters();

  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_[kClasses];  // by SlotClass, each in arrival order
  int free_;
  int check_share_;
  int checks_holding_ = 0;
};

}  // namespace brindlewick::db
