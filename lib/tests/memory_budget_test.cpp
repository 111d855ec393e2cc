#include "memory_budget.h"

#include <malloc.h>

#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "json_read.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUDGET_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BUDGET_TEST_ASAN 1
#endif
#ifdef BUDGET_TEST_ASAN
// The sanitizer's count of the bytes its allocator has handed out and not had back.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brindlewick {
namespace {

using memory_budget::Budget;
using memory_budget::GrowingReservation;
using memory_budget::Refusal;
using memory_budget::Reservation;

Reservation take(Budget& b, size_t bytes) {
  auto r = b.try_reserve(bytes);
  EXPECT_TRUE(std::holds_alternative<Reservation>(r)) << bytes;
  if (!std::holds_alternative<Reservation>(r)) return {};
  return std::get<Reservation>(std::move(r));
}

std::optional<Refusal> refusal(Budget& b, size_t bytes) {
  auto r = b.try_reserve(bytes);
  if (auto* why = std::get_if<Refusal>(&r)) return *why;
  return std::nullopt;
}

TEST(MemoryBudget, RefusesWhatDoesNotFitAndNeverWaits) {
  Budget b(100);
  Reservation a = take(b, 60);
  EXPECT_EQ(refusal(b, 41), Refusal::Busy);
  EXPECT_EQ(refusal(b, 101), Refusal::TooLarge);
  {
    Reservation c = take(b, 40);
    EXPECT_EQ(b.in_use(), 100u);
    EXPECT_EQ(refusal(b, 1), Refusal::Busy);
  }
  EXPECT_EQ(b.in_use(), 60u);
  a.release();
  EXPECT_EQ(b.in_use(), 0u);
  Reservation whole = take(b, 100);
  EXPECT_EQ(whole.bytes(), 100u);
}

TEST(MemoryBudget, AMovedReservationIsReleasedOnce) {
  Budget b(100);
  {
    Reservation a = take(b, 30);
    Reservation moved(std::move(a));
    Reservation assigned = take(b, 20);
    assigned = std::move(moved);  // gives back the 20 it held
    EXPECT_EQ(b.in_use(), 30u);
    a.release();  // moved from: nothing to give back
    EXPECT_EQ(b.in_use(), 30u);
  }
  EXPECT_EQ(b.in_use(), 0u);
  Reservation none;
  none.release();
  EXPECT_EQ(b.in_use(), 0u);
}

TEST(MemoryBudget, AGrowingReservationTakesWholeStepsAndGivesAllBack) {
  Budget b(100);
  {
    GrowingReservation g(b, 16);
    struct Case {
      size_t cover;
      std::optional<Refusal> refused;
      size_t held;
    } cases[] = {
        {0, std::nullopt, 0},    {1, std::nullopt, 16},  {16, std::nullopt, 16}, {17, std::nullopt, 32},
        {90, std::nullopt, 96},  {100, std::nullopt, 100},  // the last step is cut to what fits
        {101, Refusal::TooLarge, 100},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(g.cover(c.cover), c.refused) << c.cover;
      EXPECT_EQ(g.bytes(), c.held) << c.cover;
      EXPECT_EQ(b.in_use(), c.held) << c.cover;
    }
  }
  EXPECT_EQ(b.in_use(), 0u);

  Reservation other = take(b, 90);
  GrowingReservation g(b, 16);
  EXPECT_EQ(g.cover(5), std::nullopt);
  EXPECT_EQ(g.bytes(), 5u);  // no whole step beside the others: just what is needed
  EXPECT_EQ(g.cover(11), Refusal::Busy);
  EXPECT_EQ(g.bytes(), 5u);  // a refusal leaves it as it was
  g.release();
  EXPECT_EQ(b.in_use(), 90u);
}

TEST(MemoryBudget, AGrowingReservationGivesBackWholeSteps) {
  Budget b(100);
  GrowingReservation g(b, 16);
  ASSERT_EQ(g.cover(64), std::nullopt);
  struct Case {
    size_t shrink_to;
    size_t held;
  } cases[] = {
      {64, 64}, {100, 64},  // nothing beyond it: nothing goes
      {49, 64}, {48, 48},   // rounded up to a whole step
      {1, 16},  {0, 0},
  };
  for (const auto& c : cases) {
    g.shrink_to(c.shrink_to);
    EXPECT_EQ(g.bytes(), c.held) << c.shrink_to;
    EXPECT_EQ(b.in_use(), c.held) << c.shrink_to;
  }
  EXPECT_EQ(g.cover(20), std::nullopt);  // and grows again
  EXPECT_EQ(g.bytes(), 32u);
  EXPECT_EQ(b.in_use(), 32u);
}

size_t allocated_now() {
#ifdef BUDGET_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The estimate must cover what parsing really allocates, for texts made of each kind of
// node the tree has; a low estimate would let requests past the bound.
TEST(MemoryBudget, TreeEstimateCoversTheParsedTree) {
  auto repeated = [](std::string_view open, std::string_view item, std::string_view close, size_t n) {
    std::string s(open);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      s += item;
    }
    s += close;
    return s;
  };
  const std::string texts[] = {
      repeated("[", "{}", "]", 20000),
      repeated("[", "[]", "]", 20000),
      repeated("[", "0", "]", 20000),
      repeated("[", "null", "]", 20000),
      repeated("[", "\"\"", "]", 20000),
      repeated("[", "\"a string longer than sixteen bytes\"", "]", 20000),
      repeated("[", "{\"k\":1}", "]", 20000),
      repeated("[", "{\"\":{}}", "]", 20000),
      repeated("[", "{\"url\":\"http://a.example/x\",\"request_id\":\"r\"}", "]", 5000),
      repeated("[", "[[[[1]]]]", "]", 5000),
      repeated("{", "\"k\":\"v\"", "}", 1),
      "{\"classifications\":[" + repeated("", "{}", "", 20000) + "]}",
      "\"" + std::string(100000, 'x') + "\"",
      "\"" + repeated("", "\\u0041", "", 10000) + "\"",
  };
  for (const std::string& text : texts) {
    const size_t before = allocated_now();
    auto parsed = json_read::parse(text);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parsed)) << text.substr(0, 40);
    const size_t taken = allocated_now() - before;
    EXPECT_GE(memory_budget::tree_bytes(text), taken) << text.substr(0, 40);
  }
}

TEST(MemoryBudget, TreeEstimateReadsStringsAsStrings) {
  // Structural bytes inside strings, escaped quotes included, are not containers.
  EXPECT_EQ(memory_budget::tree_bytes(R"("{[:,]}")"), memory_budget::tree_bytes(R"("abcdef")"));
  EXPECT_EQ(memory_budget::tree_bytes(R"("\"{")"), memory_budget::tree_bytes(R"("abc")"));
  // An unterminated string or an escape at the very end ends the text without overrun.
  EXPECT_GT(memory_budget::tree_bytes("\"abc"), 0u);
  EXPECT_GT(memory_budget::tree_bytes("\"abc\\"), 0u);
  EXPECT_GT(memory_budget::tree_bytes(""), 0u);
}

}  // namespace
}  // namespace brindlewick

namespace brindlewick {
namespace {

TEST(MemoryBudget, ARequestsSmallReservationsAreGrantedUncounted) {
  auto& budget = memory_budget::process();
  const size_t before = budget.in_use();
  const size_t small = memory_budget::kRequestUntrackedBelow - 1, counted = memory_budget::kRequestUntrackedBelow;
  struct Case {
    size_t bytes;
    size_t counted;
  };
  const Case cases[] = {{0, 0}, {small, 0}, {counted, counted}};
  for (const auto& c : cases) {
    auto r = memory_budget::reserve_for_request(c.bytes);
    ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(r)) << c.bytes;
    EXPECT_EQ(budget.in_use() - before, c.counted) << c.bytes;
  }
  EXPECT_EQ(budget.in_use(), before);
  // A request beyond the whole budget is still refused as too large.
  const auto over = memory_budget::reserve_for_request(memory_budget::kProcessCapacity + 1);
  ASSERT_TRUE(std::holds_alternative<memory_budget::Refusal>(over));
  EXPECT_EQ(std::get<memory_budget::Refusal>(over), memory_budget::Refusal::TooLarge);
}

// A request refused while the budget is taken leaves a failure line; a request too large
// for any budget is the client's fault and leaves none.
TEST(MemoryBudget, ARequestRefusedForWantOfMemoryIsHeard) {
  auto& budget = memory_budget::process();
  auto taken = budget.try_reserve(budget.capacity() - budget.in_use());
  ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(taken));
  const size_t bytes = memory_budget::kRequestUntrackedBelow;
  struct Case {
    size_t bytes;
    memory_budget::Refusal refusal;
    std::string line;
  };
  const Case cases[] = {
      {bytes, memory_budget::Refusal::Busy,
       "brindlewick: failure: memory budget: busy: " + std::to_string(bytes) + " bytes do not fit beside the " +
           std::to_string(budget.capacity()) + " in use; the request was refused\n"},
      {budget.capacity() + 1, memory_budget::Refusal::TooLarge, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto r = memory_budget::reserve_for_request(c.bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.bytes;
    ASSERT_TRUE(std::holds_alternative<memory_budget::Refusal>(r)) << c.bytes;
    EXPECT_EQ(std::get<memory_budget::Refusal>(r), c.refusal) << c.bytes;
  }
}

}  // namespace
}  // namespace brindlewick
