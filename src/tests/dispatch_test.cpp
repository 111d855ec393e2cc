/*
 * Takes requests through dispatch in two stages, with no socket involved. plan_request judges the
 * head and the declared length against a route table and gives either a finished answer or a route
 * with a body plan; run_route then calls that route's handler on the request. The body is filled
 * in between the two calls, so planning sees the head alone. A throwing handler goes through
 * run_route_guarded instead, which hands back an empty result.
 */
#include "http/dispatch.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

using http::Method;
using http::Run;

// /echo joins the raw body and the parsed value with "|", so one answer shows both; /text returns
// the raw body alone.
http::RouteTable table() {
  http::RouteTable t;
  t.get("/boom", Run::Inline, [](const http::Request&) -> http::Response { throw std::runtime_error("boom"); });
  t.post("/echo", Run::Inline, [](const http::Request& req, const nlohmann::json& body) {
    return http::text_response(200, req.body + "|" + body.dump());
  });
  t.post("/text", Run::Inline, http::JsonTextHandler{[](const http::Request& req) {
           return http::text_response(200, req.body);
         }});
  return t;
}

// Passing std::nullopt leaves the header out altogether, which is a different case from a wrong
// content type.
http::Request head(Method m, std::string path, std::optional<std::string> ctype = "application/json") {
  http::Request r;
  r.method = m;
  r.path = std::move(path);
  if (ctype) r.headers.emplace_back("content-type", *ctype);
  return r;
}

TEST(Dispatch, HeadChecksComeBeforeTheBody) {
  const auto t = table();
  struct Case {
    http::Request req;
    std::optional<uint64_t> length;
    int status;  // 0: proceed to the body
  };
  // The limit is inclusive: 2097152 (2 * 1024 * 1024) proceeds, 2097153 gets 413. The text/plain
  // row declares 3145728 bytes, so it breaks both rules at once and shows their order.
  const Case cases[] = {
      {head(Method::Post, "/nothing"), 2, 404},
      {head(Method::Get, "/echo"), std::nullopt, 405},
      {head(Method::Post, "/echo", std::nullopt), 2, 415},
      {head(Method::Post, "/echo", "text/plain"), 3u << 20, 415},  // 415 wins over 413
      {head(Method::Post, "/echo"), 2097153, 413},
      {head(Method::Post, "/echo"), 2097152, 0},
      {head(Method::Post, "/echo"), std::nullopt, 0},  // chunked: the limit applies while reading
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.req.path + " " + std::to_string(c.status));
    auto plan = http::plan_request(t, c.req, c.length);
    if (c.status == 0) {
      ASSERT_FALSE(plan.answer);
      EXPECT_EQ(plan.body, http::BodyUse::Keep);
      EXPECT_EQ(plan.body_limit, 2097152u);
    } else {
      // The assertion leaves the test here if there is no answer, before the next line
      // dereferences it.
      ASSERT_TRUE(plan.answer);
      EXPECT_EQ(plan.answer->status, c.status);
    }
  }
}

TEST(Dispatch, JsonHandlerGetsTheValueAndTheRawBody) {
  const auto t = table();
  auto req = head(Method::Post, "/echo");
  auto plan = http::plan_request(t, req, std::nullopt);
  // Parsing skips the leading space and stops after the first value, so dump() gives "[1]" while
  // req.body keeps all nine bytes.
  req.body = " [1] tail";
  auto res = http::run_route(*plan.route, req);
  EXPECT_EQ(res.body, " [1] tail|[1]");
}

// A handler that reads its body itself gets the same head checks and the same 400
// answers for a body that is not one JSON value, but no value.
TEST(Dispatch, JsonTextHandlerGetsTheBodyAfterTheSameChecks) {
  const auto t = table();
  for (const char* path : {"/echo", "/text"}) {
    SCOPED_TRACE(path);
    auto no_type = head(Method::Post, path, "text/plain");
    EXPECT_EQ(http::plan_request(t, no_type, 2).answer->status, 415);
    auto too_long = head(Method::Post, path);
    EXPECT_EQ(http::plan_request(t, too_long, 2097153).answer->status, 413);
  }
  // In order: no value at all, an array left open, a missing colon, a number too large for a
  // double, a byte that is not UTF-8, and 129 nested arrays left open.
  const std::string bodies[] = {"", "[1,", "{\"a\" 1}", "1e400", "\"\xff\"", std::string(129, '[')};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 10));
    auto as_value = head(Method::Post, "/echo");
    auto as_text = head(Method::Post, "/text");
    const auto value_plan = http::plan_request(t, as_value, std::nullopt);
    const auto text_plan = http::plan_request(t, as_text, std::nullopt);
    ASSERT_EQ(text_plan.body, http::BodyUse::Keep);
    as_value.body = as_text.body = body;
    const auto by_value = http::run_route(*value_plan.route, as_value);
    const auto by_text = http::run_route(*text_plan.route, as_text);
    EXPECT_EQ(by_text.status, 400);
    // Comparing with the /echo answer ties both handler kinds to one error text without spelling
    // out the parser's wording.
    EXPECT_EQ(by_text.body, by_value.body);
    EXPECT_EQ(by_text.body.rfind("Failed to parse the request body as JSON: ", 0), 0u) << by_text.body;
  }
  auto ok = head(Method::Post, "/text");
  const auto plan = http::plan_request(t, ok, std::nullopt);
  // A parsed object would keep one "url" member, so getting both back with the tail shows that the
  // handler received the text as sent.
  ok.body = " {\"url\":1,\"url\":2} tail";
  const auto res = http::run_route(*plan.route, ok);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, ok.body);
}

TEST(Dispatch, AThrowingHandlerAbortsOnlyItsRequest) {
  const auto t = table();
  auto req = head(Method::Get, "/boom");
  auto plan = http::plan_request(t, req, std::nullopt);
  EXPECT_FALSE(http::run_route_guarded(*plan.route, req).has_value());
}

}  // namespace

}  // namespace brindlewick
