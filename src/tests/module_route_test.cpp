/*
 * Sends requests through planning and running to a single module route and checks its row limit
 * and its use of the memory budget. Bodies are arrays of empty objects, so the row count alone
 * sets their size. The budget belongs to the whole process and is shared by the tests, so they
 * compare against a starting value or fill it on purpose, and rely on each reservation being given
 * back before the next step.
 */
#include "http/module_route.h"

#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "batch_json.h"
#include "classify-keyword/classify_keyword.h"
#include "http/blocking_pool.h"
#include "http/dispatch.h"
#include "memory_budget.h"

namespace brindlewick {

namespace {

// Three rows give [{},{},{}], which is 3n + 1 bytes for n of at least 1; zero rows give [].
std::string empty_rows(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "{}" : ",{}";
  return s + "]";
}

http::RouteTable table() {
  http::RouteTable t;
  t.post("/keyword", http::Run::Inline, http::module_route(batch_json::build_dcrf_url_request, classify_keyword::process));
  return t;
}

http::Response run(const http::RouteTable& t, std::string body) {
  http::Request req;
  req.method = http::Method::Post;
  req.path = "/keyword";
  req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(body);
  // A plan may already carry an answer; the refusals tested here must come from running the route,
  // so an early answer counts as a failure.
  const http::Plan plan = http::plan_request(t, req, req.body.size());
  EXPECT_FALSE(plan.answer.has_value());
  return http::run_route(*plan.route, req);
}

// Holds all of the process budget but `left` bytes.
memory_budget::Reservation hold_all_but(size_t left) {
  auto& budget = memory_budget::process();
  // With a capacity of 1000, 200 in use and 50 to leave, this reserves 750. The bytes in use plus
  // `left` must not exceed the capacity, or the unsigned subtraction wraps.
  auto r = budget.try_reserve(budget.capacity() - budget.in_use() - left);
  EXPECT_TRUE(std::holds_alternative<memory_budget::Reservation>(r));
  // EXPECT_TRUE does not end the function and std::get would throw on the other alternative, so a
  // failed hold returns an empty reservation.
  if (!std::holds_alternative<memory_budget::Reservation>(r)) return {};
  return std::get<memory_budget::Reservation>(std::move(r));
}

TEST(ModuleRoute, RowsUpToTheLimitAreAnsweredBeyondItRefused) {
  const auto t = table();
  const http::Response at_limit = run(t, empty_rows(http::kMaxModuleRows));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body.front(), '[');
  // The limit is inclusive: 100000 rows are answered, and one more gets 413.
  const http::Response over = run(t, empty_rows(http::kMaxModuleRows + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.content_type, "application/json");
  EXPECT_EQ(over.body, "{\"error\":\"Too many rows: a request holds at most 100000 rows\"}");
}

TEST(ModuleRoute, AnswerHoldsItsShareOfTheBudgetUntilReleased) {
  const auto t = table();
  // Other code may already hold part of the budget, so only the growth from here is measured.
  const size_t before = memory_budget::process().in_use();
  http::Response r = run(t, empty_rows(1000));
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.reserved, nullptr);
  EXPECT_GE(memory_budget::process().in_use() - before, r.body.size());
  // The response and its body are still alive here, so it is this handle that carries the share,
  // not the response's lifetime.
  r.reserved.reset();
  EXPECT_EQ(memory_budget::process().in_use(), before);
}

TEST(ModuleRoute, ABudgetInUseElsewhereMakesTheServerBusy) {
  const auto t = table();
  const std::string body = empty_rows(2000);
  const std::string busy = http::kBusyText;
  struct Case {
    const char* what;
    size_t left;  // budget bytes left free
  };
  // Each case frees enough for one more stage than the last. The 2000-row body is 6001 bytes,
  // counted on top of its tree; the last case adds the per-row work bytes but nothing for the
  // answer.
  const Case cases[] = {
      {"not even the tree fits", 0},
      {"the tree fits, not the batches", memory_budget::tree_bytes(body) + body.size()},
      {"tree and batches fit, not the answer",
       memory_budget::tree_bytes(body) + body.size() + 2000 * http::kWorkBytesPerRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one pass of the loop, so each case starts from a released budget and the request
    // after the loop finds room again.
    memory_budget::Reservation others = hold_all_but(c.left);
    const http::Response r = run(t, body);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, busy);
  }
  // Once the others are done the same request is answered.
  EXPECT_EQ(run(t, body).status, 200);
}

}  // namespace

}  // namespace brindlewick
