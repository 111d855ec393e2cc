#include "http/dispatch.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using http::Method;
using http::Run;

http::RouteTable table() {
  http::RouteTable t;
  t.get("/boom", Run::Inline, [](const http::Request&) -> http::Response { throw std::runtime_error("boom"); });
  t.post("/echo", Run::Inline, [](const http::Request& req, const nlohmann::json& body) {
    return http::text_response(200, req.body + "|" + body.dump());
  });
  return t;
}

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
      ASSERT_TRUE(plan.answer);
      EXPECT_EQ(plan.answer->status, c.status);
    }
  }
}

TEST(Dispatch, JsonHandlerGetsTheValueAndTheRawBody) {
  const auto t = table();
  auto req = head(Method::Post, "/echo");
  auto plan = http::plan_request(t, req, std::nullopt);
  req.body = " [1] tail";
  auto res = http::run_route(*plan.route, req);
  EXPECT_EQ(res.body, " [1] tail|[1]");
}

TEST(Dispatch, AThrowingHandlerAbortsOnlyItsRequest) {
  const auto t = table();
  auto req = head(Method::Get, "/boom");
  auto plan = http::plan_request(t, req, std::nullopt);
  EXPECT_FALSE(http::run_route_guarded(*plan.route, req).has_value());
}

}  // namespace
