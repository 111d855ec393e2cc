// The order in which waiting callers get freed connection slots: other callers first,
// then a URL check's log write, the steps of checks that have begun, and new checks
// last; each class in arrival order. No database needed.
#include "db/connection_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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
      {{{"begin1", SlotClass::UrlCheckBegin}, {"step1", SlotClass::UrlCheckStep}, {"log1", SlotClass::UrlCheckLog},
        {"stats", SlotClass::General}},
       {"stats", "log1", "step1", "begin1"}},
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
