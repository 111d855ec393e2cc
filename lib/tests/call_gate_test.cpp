/*
 * Checks a gate that limits how many callers are inside at once and how many may wait. Entering
 * yields either a Pass, which holds a slot until destroyed, or a Refusal, so the lifetime of each
 * result decides when a slot comes free.
 */
#include "call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace brindlewick {

namespace {

using call_gate::Gate;
using call_gate::Pass;
using call_gate::Refusal;
using namespace std::chrono_literals;

// Nothing means the caller got in. A pass given as a temporary ends with the calling statement,
// freeing its slot.
std::optional<Refusal> refusal_of(const std::variant<Pass, Refusal>& entered) {
  if (const auto* r = std::get_if<Refusal>(&entered)) return *r;
  return std::nullopt;
}

TEST(CallGateTest, LetsInUpToItsSlotsAndRefusesTheNextWithNoWaitOrNoRoomToWait) {
  Gate gate(2, 0);
  auto a = gate.enter(0ms, nullptr);
  auto b = gate.enter(0ms, nullptr);
  EXPECT_FALSE(refusal_of(a));
  EXPECT_FALSE(refusal_of(b));
  EXPECT_EQ(gate.inside(), 2u);
  // No room to wait: refused at once, however long it would wait.
  EXPECT_EQ(refusal_of(gate.enter(10s, nullptr)), Refusal::Full);
  Gate roomy(1, 4);
  auto held = roomy.enter(0ms, nullptr);
  EXPECT_EQ(refusal_of(roomy.enter(0ms, nullptr)), Refusal::Full);
}

TEST(CallGateTest, ASlotGivenBackIsTakenAgain) {
  Gate gate(1, 0);
  { auto pass = gate.enter(0ms, nullptr); }
  EXPECT_EQ(gate.inside(), 0u);
  auto again = gate.enter(0ms, nullptr);
  EXPECT_FALSE(refusal_of(again));
  // A moved pass gives its slot back once.
  { Pass moved = std::get<Pass>(std::move(again)); }
  EXPECT_EQ(gate.inside(), 0u);
}

TEST(CallGateTest, AWaiterGetsTheSlotThatComesFree) {
  Gate gate(1, 1);
  std::optional<std::variant<Pass, Refusal>> held(gate.enter(0ms, nullptr));
  auto waiter = std::async(std::launch::async, [&gate] { return refusal_of(gate.enter(30s, nullptr)); });
  // Gives the waiter time to start waiting; if it starts late it finds the slot free and still
  // passes.
  std::this_thread::sleep_for(100ms);
  held.reset();
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST(CallGateTest, AWaiterGivesUpAfterItsTimeOrWhenItsClientGoes) {
  Gate gate(1, 4);
  auto held = gate.enter(0ms, nullptr);
  EXPECT_EQ(refusal_of(gate.enter(100ms, nullptr)), Refusal::Full);

  std::atomic<bool> gone{false};
  auto waiter = std::async(std::launch::async, [&] { return refusal_of(gate.enter(60s, &gone)); });
  std::this_thread::sleep_for(100ms);
  gone = true;
  // The waiter may wait 60 seconds, so finishing within 20 shows that the flag ended it.
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Refusal::Cancelled);
  // Only the first pass is counted; the refused callers took no slot.
  EXPECT_EQ(gate.inside(), 1u);
}

}  // namespace

}  // namespace brindlewick
