// The bound on the connections this process holds open at once, and the order in which
// waiting callers get a freed slot.
//
// A URL check runs up to six steps, each on a connection of its own. When checks arrive
// faster than the database accepts connections, or other callers (statistics, the domain
// lookup route) loop on it, a check that has begun must not lose its later steps (the
// blocklist, the log row) to new checks or to those callers: the steps would time out,
// and a check decided without its tables lets blocked pages through. So a freed slot
// goes to work begun first, other callers keep what the checks' share leaves them while
// checks wait, and a new check waits last.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace brindlewick::db {

// Who asks for a slot. Freed slots are served in this order: the log row of a decided
// check, the other steps of a check that has begun, other callers (statistics, the domain
// lookup route), and a new check's first step last.
enum class SlotClass { General, UrlCheckLog, UrlCheckStep, UrlCheckBegin };

inline bool is_url_check(SlotClass slot) { return slot != SlotClass::General; }

class ConnectionSlots {
 public:
  // `total` slots, of which URL checks together hold at most `check_share`; other callers
  // hold more than the rest only while no check waits. At most `check_connects` URL
  // check connections are in their connect at once: a check's slot comes with its turn
  // to connect, so no slot sits idle while its holder waits for the turn. 0: no bound on
  // connects (end_connect is then not needed). At most `max_begun` URL checks have begun
  // and not ended (end_check) at once: a check holds no slot between its steps, and
  // without that bound new checks would take those slots whenever this process is slow
  // to ask for the next step, leaving each begun check waiting longer. 0: no bound.
  ConnectionSlots(int total, int check_share, int check_connects = 0, int max_begun = 0);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Takes a slot (with a URL check's turn to connect), waiting until `deadline` at most;
  // false when none came. Waiters of one class are served in the order they came.
  bool acquire_until(std::chrono::steady_clock::time_point deadline, SlotClass slot);
  // A URL check's connect ended (either way): its turn goes to the next. Once per URL
  // check slot taken, before its release.
  void end_connect();
  void release(SlotClass slot);
  // A URL check that began (its UrlCheckBegin slot was granted) is done with the database.
  void end_check();

  // Callers of the class waiting now.
  int waiting(SlotClass slot) const;

  // A slot (and a URL check's turn to connect) held until handed on or destroyed, so that
  // a failure of any kind on the way to a connection gives both back.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    bool held() const { return slots_ != nullptr; }
    // Gives back the turn to connect; the slot stays.
    void end_connect();
    // The slot's holder now releases it (release(slot) once it is done) and, for a new
    // check, ends the check (end_check).
    void hand_on();
    void reset();

   private:
    friend class ConnectionSlots;
    Hold(ConnectionSlots* slots, SlotClass slot)
        : slots_(slots), slot_(slot), connecting_(is_url_check(slot)), begun_(slot == SlotClass::UrlCheckBegin) {}

    ConnectionSlots* slots_ = nullptr;
    SlotClass slot_ = SlotClass::General;
    bool connecting_ = false;
    bool begun_ = false;
  };
  // acquire_until as a Hold; an empty one when no slot came.
  Hold hold_until(std::chrono::steady_clock::time_point deadline, SlotClass slot);

 private:
  struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;
  };
  static constexpr int kClasses = 4;

  bool checks_waiting() const;
  bool can_take(SlotClass slot) const;
  void take(SlotClass slot);
  // Hands free slots to the waiters first in order, while any can take one.
  void grant_waiters();

  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_[kClasses];  // by SlotClass, each in arrival order
  int free_;
  const int check_share_;
  const int others_share_;
  const int check_connects_;
  const int max_begun_;
  int checks_holding_ = 0;
  int checks_begun_ = 0;
  int others_holding_ = 0;
  int checks_connecting_ = 0;
};

}  // namespace brindlewick::db
