// The parser is C: an allocation that throws inside one of its hooks must fail the parse,
// never unwind through the parser's frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "cruncher-web-crawl/bounded_parse.h"
#include "memory_budget.h"

namespace {

// Operator new on this thread succeeds this many more times, then throws; negative:
// always succeeds. Replaces the global operator new of this test program.
thread_local long g_allocations_left = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brindlewick {
namespace {

TEST(BoundedParseOutOfMemoryTest, AThrowWhileTheBudgetRefusesFailsTheParse) {
  // A budget with no room left: the parse's first reservation is refused as busy, and
  // reporting that takes memory, which the allocator now refuses.
  memory_budget::Budget full(size_t{1} << 20);
  auto taken = full.try_reserve(full.capacity());
  ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(taken));
  const std::string page = "<html><body><p>" + std::string(4096, 'x') + "</p></body></html>";
  bool threw = false;
  std::optional<bounded_parse::Document> doc;
  g_allocations_left = 1;  // the parse's own arena, made before the parser starts
  try {
    doc = bounded_parse::parse(page, {.max_wall_time = std::chrono::hours(24), .budget = &full});
  } catch (...) {
    threw = true;
  }
  g_allocations_left = -1;
  EXPECT_FALSE(threw);
  EXPECT_FALSE(doc);
}

}  // namespace
}  // namespace brindlewick
