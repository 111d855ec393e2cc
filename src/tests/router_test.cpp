/*
 * Checks how a request's method and path select a route, without running a handler. One small
 * table holds a fixed path, a mount, a path with a parameter and a path registered for two
 * methods. Matching it gives a kind, and the kind decides what else is checked: the route and its
 * captured parameters when found, the Allow text when only the method is wrong.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

using http::MatchKind;
using http::Method;
using http::Run;

// The handlers return empty responses because only matching is tested. The two lambdas differ in
// signature: the GET routes and the mount take the request alone, the POST routes also take parsed
// JSON.
http::RouteTable table() {
  http::RouteTable t;
  auto raw = [](const http::Request&) { return http::Response{}; };
  auto json = [](const http::Request&, const nlohmann::json&) { return http::Response{}; };
  t.get("/", Run::Inline, raw);
  t.mount("/static", Run::Blocking, raw);
  t.post("/api/v1/filter/check", Run::Inline, json);
  t.get("/api/v1/domain/lookup/:domain", Run::Blocking, raw);
  t.get("/both", Run::Inline, raw);
  t.post("/both", Run::Inline, json);
  return t;
}

TEST(RouteTable, Matches) {
  const auto t = table();
  struct Case {
    Method method;
    const char* path;
    MatchKind kind;
    const char* registered;  // the route's path, or the Allow text
    std::vector<std::string> params;
  };
  // Paths are matched and captured without decoding: %2F does not stand for a slash, and %E2%82%AC
  // comes out as written. A parameter takes exactly one non-empty segment, so lookup/ and
  // lookup/a/b are not found. A mount captures the rest with its slash, "" for /static and
  // "/a/b.js" for /static/a/b.js, and must end at a segment boundary, which rules out /staticfoo.
  const Case cases[] = {
      {Method::Get, "/", MatchKind::Found, "/", {}},
      {Method::Head, "/", MatchKind::Found, "/", {}},
      {Method::Post, "/", MatchKind::WrongMethod, "GET,HEAD", {}},
      {Method::Post, "/api/v1/filter/check", MatchKind::Found, "/api/v1/filter/check", {}},
      {Method::Get, "/api/v1/filter/check", MatchKind::WrongMethod, "POST", {}},
      {Method::Head, "/api/v1/filter/check", MatchKind::WrongMethod, "POST", {}},
      {Method::Post, "/api/v1/filter/check/", MatchKind::NotFound, "", {}},
      {Method::Post, "/api/v1/filter%2Fcheck", MatchKind::NotFound, "", {}},
      {Method::Get, "/api/v1/domain/lookup/a.example", MatchKind::Found, "/api/v1/domain/lookup/:domain", {"a.example"}},
      {Method::Get, "/api/v1/domain/lookup/%E2%82%AC", MatchKind::Found, "/api/v1/domain/lookup/:domain", {"%E2%82%AC"}},
      {Method::Post, "/api/v1/domain/lookup/x", MatchKind::WrongMethod, "GET,HEAD", {}},
      {Method::Get, "/api/v1/domain/lookup/", MatchKind::NotFound, "", {}},
      {Method::Get, "/api/v1/domain/lookup/a/b", MatchKind::NotFound, "", {}},
      {Method::Get, "/api/v1/domain/lookup", MatchKind::NotFound, "", {}},
      {Method::Get, "/static", MatchKind::Found, "/static", {""}},
      {Method::Get, "/static/", MatchKind::Found, "/static", {"/"}},
      {Method::Head, "/static/a/b.js", MatchKind::Found, "/static", {"/a/b.js"}},
      {Method::Post, "/static/a", MatchKind::WrongMethod, "GET,HEAD", {}},
      {Method::Get, "/staticfoo", MatchKind::NotFound, "", {}},
      {Method::Post, "/both", MatchKind::Found, "/both", {}},
      {Method::Put, "/both", MatchKind::WrongMethod, "GET,HEAD,POST", {}},
      {Method::Get, "/nothing", MatchKind::NotFound, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::method_name(c.method)) + " " + c.path);
    auto m = t.match(c.method, c.path);
    // Must stop the test on a mismatch, since the route is dereferenced next and a match of
    // another kind need not have one.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == MatchKind::Found) {
      EXPECT_EQ(m.route->path, c.registered);
      EXPECT_EQ(m.params, c.params);
    } else if (c.kind == MatchKind::WrongMethod) {
      EXPECT_EQ(m.allow, c.registered);
    }
  }
}

// The two /both routes have equal paths, so the cases above cannot tell which one was chosen; the
// route's method can.
TEST(RouteTable, BothMethodsOnOnePathReachTheirOwnHandler) {
  const auto t = table();
  EXPECT_EQ(t.match(Method::Get, "/both").route->method, Method::Get);
  // HEAD has no registration of its own and falls to the GET route, even with a POST route on the
  // same path.
  EXPECT_EQ(t.match(Method::Head, "/both").route->method, Method::Get);
  EXPECT_EQ(t.match(Method::Post, "/both").route->method, Method::Post);
}

}  // namespace

}  // namespace brindlewick
