// The order in which waiting callers get freed connection slots: a URL check's log write,
// the steps of checks that have begun, other callers within what the checks' share
// leaves them, and new checks last; each class in arrival order. No database needed.
#include "db/connection_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brindlewick::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waiters on their own threads; records the order in which they get their slots.
class Waiters {
 public:
  explicit Waiters(ConnectionSlots& slots) : slots_(slots) {}
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }

  // Starts a waiter named `name` and returns once it is queued (so arrival order is the
  // call order).
  void add(std::string name, SlotClass slot, Clock::duration patience = 60s) {
    const int before = slots_.waiting(slot);
    threads_.emplace_back([this, name = std::move(name), slot, patience] {
      const bool got = slots_.acquire_until(Clock::now() + patience, slot);
      std::lock_guard lock(mu_);
      order_.push_back(got ? name : name + " gave up");
      changed_.notify_all();
    });
    ASSERT_TRUE(wait_for([&] { return slots_.waiting(slot) > before; })) << "never queued: " << name;
  }

  // The first `n` outcomes, once that many have come.
  std::vector<std::string> first(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 60s, [&] { return order_.size() >= n; });
    return {order_.begin(), order_.begin() + static_cast<long>(std::min(n, order_.size()))};
  }

 private:
  template <class Predicate>
  static bool wait_for(Predicate done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ConnectionSlots& slots_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST(ConnectionSlots, FreedSlotsGoToWorkBegunFirst) {
  struct Arrival {
    const char* name;
    SlotClass slot;
  };
  // (waiters in arrival order, the order they must get the freed slots in)
  const std::vector<std::pair<std::vector<Arrival>, std::vector<std::string>>> cases = {
      // With no slot of their own, other callers wait while any check does.
      {{{"stats", SlotClass::General}, {"begin1", SlotClass::UrlCheckBegin}, {"step1", SlotClass::UrlCheckStep},
        {"log1", SlotClass::UrlCheckLog}},
       {"log1", "step1", "begin1", "stats"}},
      {{{"begin1", SlotClass::UrlCheckBegin}, {"begin2", SlotClass::UrlCheckBegin}, {"step1", SlotClass::UrlCheckStep},
        {"begin3", SlotClass::UrlCheckBegin}, {"step2", SlotClass::UrlCheckStep}},
       {"step1", "step2", "begin1", "begin2", "begin3"}},
  };
  for (const auto& [arrivals, expected] : cases) {
    SCOPED_TRACE(expected.front());
    ConnectionSlots slots(1, 1);
    ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckStep));
    Waiters waiters(slots);
    for (const auto& a : arrivals) waiters.add(a.name, a.slot);
    // One slot, passed on by each waiter that got it.
    SlotClass holder = SlotClass::UrlCheckStep;
    for (size_t i = 0; i < expected.size(); ++i) {
      slots.release(holder);
      const auto got = waiters.first(i + 1);
      ASSERT_EQ(got.size(), i + 1);
      for (const auto& a : arrivals)
        if (got.back() == a.name) holder = a.slot;
    }
    EXPECT_EQ(waiters.first(expected.size()), expected);
  }
}

// URL checks stay within their share: a freed slot past it goes to another caller, and a
// check's waiter gets one only when a check frees one.
TEST(ConnectionSlots, UrlChecksKeepToTheirShare) {
  ConnectionSlots slots(3, 2);
  ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckStep));
  ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckBegin));
  EXPECT_FALSE(slots.acquire_until(Clock::now() + 50ms, SlotClass::UrlCheckLog));  // the share is full
  ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::General));              // the third slot
  Waiters waiters(slots);
  waiters.add("log", SlotClass::UrlCheckLog);
  waiters.add("stats", SlotClass::General);
  slots.release(SlotClass::General);
  EXPECT_EQ(waiters.first(1), std::vector<std::string>{"stats"});
  slots.release(SlotClass::UrlCheckBegin);
  EXPECT_EQ(waiters.first(2), (std::vector<std::string>{"stats", "log"}));
}

// Other callers looping on the slots (statistics clients, the domain lookup) hold no
// more than what the checks' share leaves them while a check waits: the step or log
// write of a begun check, and a new check too, gets its slot however many loop.
TEST(ConnectionSlots, FloodOfOtherCallersLeavesChecksTheirSlots) {
  constexpr int kTotal = 32, kCheckShare = 24, kOthers = 64;
  ConnectionSlots slots(kTotal, kCheckShare);
  std::atomic<bool> stop{false};
  std::atomic<int> others_served{0};
  struct Flood {
    std::atomic<bool>& stop;
    std::vector<std::thread> threads;
    ~Flood() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } flood{stop, {}};
  for (int i = 0; i < kOthers; ++i)
    flood.threads.emplace_back([&] {
      while (!stop) {
        if (!slots.acquire_until(Clock::now() + 100ms, SlotClass::General)) continue;
        ++others_served;
        std::this_thread::sleep_for(5ms);  // a statement's worth
        slots.release(SlotClass::General);
      }
    });
  // The flood is on: other callers wait in the queue.
  for (int i = 0; i < 6000 && slots.waiting(SlotClass::General) == 0; ++i) std::this_thread::sleep_for(1ms);
  for (const SlotClass check : {SlotClass::UrlCheckStep, SlotClass::UrlCheckLog, SlotClass::UrlCheckBegin}) {
    SCOPED_TRACE(static_cast<int>(check));
    for (int round = 0; round < 10; ++round) {
      ASSERT_TRUE(slots.acquire_until(Clock::now() + 60s, check)) << "round " << round;
      slots.release(check);
    }
  }
  // ...and the other callers are still served beside the checks.
  const int served = others_served;
  for (int i = 0; i < 60000 && others_served == served; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(others_served, served);
}

// A slot taken for a connection that then fails in any way, a throw included (an
// allocation on the way), is given back with its turn to connect.
TEST(ConnectionSlots, HoldGivesBackWhatItTook) {
  ConnectionSlots slots(1, 1, 1);
  const auto throws_after_taking = [&](SlotClass slot) {
    try {
      auto hold = slots.hold_until(Clock::now(), slot);
      ASSERT_TRUE(hold.held());
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  };
  for (const SlotClass slot : {SlotClass::UrlCheckBegin, SlotClass::UrlCheckStep, SlotClass::General}) {
    SCOPED_TRACE(static_cast<int>(slot));
    throws_after_taking(slot);
    // Both the slot and the turn are free again: a check takes them without waiting.
    auto again = slots.hold_until(Clock::now(), SlotClass::UrlCheckStep);
    EXPECT_TRUE(again.held());
  }
  // A connection that has its slot (hand_on) releases it itself; its turn ended with
  // the connect.
  auto connected = slots.hold_until(Clock::now(), SlotClass::UrlCheckStep);
  ASSERT_TRUE(connected.held());
  connected.hand_on();
  EXPECT_FALSE(slots.acquire_until(Clock::now() + 20ms, SlotClass::UrlCheckLog));
  slots.release(SlotClass::UrlCheckStep);
  EXPECT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckLog));
}

// A check's slot comes with its turn to connect: while the turns are taken a new check
// holds no slot, and the turn that frees goes to a begun check's step before it.
TEST(ConnectionSlots, SlotComesWithTheTurnToConnect) {
  ConnectionSlots slots(3, 2, 1);
  ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckStep));  // connecting
  Waiters waiters(slots);
  waiters.add("begin", SlotClass::UrlCheckBegin);
  waiters.add("step", SlotClass::UrlCheckStep);
  // The new check waits for a turn without a slot: the slots not connecting stay free.
  EXPECT_TRUE(slots.acquire_until(Clock::now(), SlotClass::General));
  slots.release(SlotClass::General);
  slots.end_connect();
  EXPECT_EQ(waiters.first(1), std::vector<std::string>{"step"});
  slots.end_connect();  // the step's connect ends; the checks' share (2) is full
  slots.release(SlotClass::UrlCheckStep);
  EXPECT_EQ(waiters.first(2), (std::vector<std::string>{"step", "begin"}));
}

// A check holds no slot between its steps: while the checks begun are at their bound, a
// new check does not take the slot one of them left, and it begins once one ends.
TEST(ConnectionSlots, NewChecksWaitWhileTheBegunAreAtTheirBound) {
  ConnectionSlots slots(4, 4, 0, 1);
  ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckBegin));
  slots.release(SlotClass::UrlCheckBegin);  // between its steps: begun, holding no slot
  Waiters waiters(slots);
  waiters.add("begin", SlotClass::UrlCheckBegin);
  EXPECT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckStep));  // its next step
  slots.release(SlotClass::UrlCheckStep);
  EXPECT_EQ(slots.waiting(SlotClass::UrlCheckBegin), 1);
  slots.end_check();
  EXPECT_EQ(waiters.first(1), std::vector<std::string>{"begin"});
}

// A waiter that gives up leaves the queue: the next freed slot goes to the one behind
// it, and a new caller does not jump the queue while a waiter is left.
TEST(ConnectionSlots, WaiterPastItsDeadlineLeavesTheQueue) {
  ConnectionSlots slots(1, 1);
  ASSERT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckStep));
  Waiters waiters(slots);
  waiters.add("impatient", SlotClass::UrlCheckLog, 100ms);
  waiters.add("begin", SlotClass::UrlCheckBegin);
  EXPECT_EQ(waiters.first(1), std::vector<std::string>{"impatient gave up"});
  EXPECT_EQ(slots.waiting(SlotClass::UrlCheckLog), 0);
  slots.release(SlotClass::UrlCheckStep);
  EXPECT_EQ(waiters.first(2), (std::vector<std::string>{"impatient gave up", "begin"}));
  EXPECT_FALSE(slots.acquire_until(Clock::now() + 50ms, SlotClass::UrlCheckStep));  // "begin" holds it
  slots.release(SlotClass::UrlCheckBegin);
  EXPECT_TRUE(slots.acquire_until(Clock::now(), SlotClass::UrlCheckStep));
}

}  // namespace
}  // namespace brindlewick::db
