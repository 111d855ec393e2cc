// The parser is C: an allocation that throws inside one of its hooks must fail the parse,
// never unwind through the parser's frames.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "cruncher-web-crawl/bounded_parse.h"
#include "memory_budget.h"
#include "test_support/failing_allocation.h"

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
  try {
    failing_allocation::Scope failing(1);  // the parse's own arena, made before the parser starts
    doc = bounded_parse::parse(page, {.max_wall_time = std::chrono::hours(24), .budget = &full});
  } catch (...) {
    threw = true;
  }
  EXPECT_FALSE(threw);
  EXPECT_FALSE(doc);
}

}  // namespace
}  // namespace brindlewick
