/*
 * Runs the HTTP client against servers on loopback and checks both ends of a call: the outcome it
 * returns and the requests the server recorded. An outcome is either a Response or a Failure with
 * a kind; expect_response and expect_failure unwrap the one a test wants and report the other
 * without stopping the test. Request counts show that a refusal came before anything was sent. The
 * proxy variables and the memory budget belong to the whole process, so tests change them through
 * objects that live no longer than the test.
 */
#include "http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "memory_budget.h"
#include "test_support/fake_http_server.h"

namespace brindlewick {

namespace {

using http_client::Failure;
using http_client::FailureKind;
using http_client::Response;

class HttpClientTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this is constructed before the test's own servers
  // and environment settings and destroyed after them.
  fake_http::NoProxyEnv no_proxy_;
};

// The outcome is taken by value so that its Response, body included, can be moved out. On a
// Failure the test is marked failed and an empty Response comes back, so the caller's next lines
// still run.
Response expect_response(http_client::Outcome o) {
  if (const auto* f = std::get_if<Failure>(&o)) ADD_FAILURE() << "failure: " << f->message;
  auto* r = std::get_if<Response>(&o);
  return r ? std::move(*r) : Response{};
}

// Returns a copy because callers pass the temporary that perform() returned; a reference into it
// would dangle. Without a Failure it yields a default one, after recording the status that came
// instead.
Failure expect_failure(const http_client::Outcome& o) {
  const auto* f = std::get_if<Failure>(&o);
  if (f == nullptr) {
    ADD_FAILURE() << "expected a failure, got status " << std::get<Response>(o).status;
    return {};
  }
  return *f;
}

TEST_F(HttpClientTest, GetReportsStatusBodyAndContentTypeWithoutJudgingStatus) {
  fake_http::Server server(fake_http::reply(404, "text/html", "<p>gone</p>"));
  http_client::Request req;
  req.url = server.url("/x?a=1");
  Response r = expect_response(http_client::perform(req));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "<p>gone</p>");
  EXPECT_EQ(r.content_type, "text/html");
  auto seen = server.requests();
  // An assertion, not an expectation: indexing seen[0] in an empty vector would be undefined
  // behaviour.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/x?a=1");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("authorization"));
}

TEST_F(HttpClientTest, PostSendsBodyHeadersAndBearerWithoutExpect) {
  fake_http::Server server(fake_http::reply(200, "application/json", "{}"));
  http_client::Request req;
  req.method = "POST";
  req.url = server.url("/api");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(2 * 1024 * 1024, 'x');  // libcurl would ask for 100-continue here
  req.bearer_token = "sk-123";
  ASSERT_EQ(expect_response(http_client::perform(req)).status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), req.body.size());
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-123");
  EXPECT_FALSE(seen[0].header("expect"));
}

// An empty token differs from one that was not set: the GET test above sets none and sees no
// Authorization header, while "" gives the header with nothing after "Bearer ".
TEST_F(HttpClientTest, EmptyBearerTokenIsSentAsIs) {
  fake_http::Server server(fake_http::reply(200, "application/json", "{}"));
  http_client::Request req;
  req.method = "POST";
  req.url = server.url("/api");
  req.bearer_token = "";
  expect_response(http_client::perform(req));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer ");
}

TEST_F(HttpClientTest, RefusesUrlsThatAreNotHttpOrHttpsWithoutSendingAnything) {
  for (const char* url : {"", "example.invalid", "127.0.0.1/x", "file:///etc/hostname", "ftp://127.0.0.1/",
                          "gopher://127.0.0.1/", "http://", "::bad"}) {
    http_client::Request req;
    req.url = url;
    EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::BadUrl) << url;
  }
}

TEST_F(HttpClientTest, RefusesAUrlWithANulInsteadOfCuttingItShort) {
  fake_http::Server server(fake_http::Reply{});
  // The lengths are given because a plain literal would end at its first NUL: 7 is the NUL plus
  // "/other", 10 is the dot, the NUL and ".example".
  for (const std::string& tail : {std::string("\0/other", 7), std::string(".\0.example", 10)}) {
    http_client::Request req;
    req.url = server.url("/") + tail;
    EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::BadUrl);
  }
  http_client::Request header;
  header.url = server.url("/");
  header.headers = {{"X-A", std::string("a\0b", 3)}};
  // Only the failure itself is required here, not its kind. The count below covers the two URLs
  // and this header together.
  expect_failure(http_client::perform(header));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, RefusesLineBreaksInHeaderValues) {
  fake_http::Server server(fake_http::Reply{});
  http_client::Request req;
  req.url = server.url("/");
  // Sent as it stands, the CR LF would end the Authorization header and make the rest a header of
  // its own.
  req.bearer_token = "k\r\nX-Injected: 1";
  expect_failure(http_client::perform(req));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, ConnectionRefusedIsConnect) {
  http_client::Request req;
  // Relies on nothing listening on port 1 of the loopback address.
  req.url = "http://127.0.0.1:1/";
  EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::Connect);
}

TEST_F(HttpClientTest, SlowServerIsTimeout) {
  // The answer would come after an hour: a call that ends at all was cut by its limit.
  fake_http::Reply slow;
  slow.delay = std::chrono::hours(1);
  fake_http::Server server(slow);
  http_client::Request req;
  req.url = server.url("/");
  req.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::Timeout);
  // The bound is far above the 200 ms limit so that a loaded machine does not fail the test, and
  // far below the hour the server would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
}

TEST_F(HttpClientTest, ACancelledCallIsNotMadeAndAnOngoingOneIsAbandoned) {
  fake_http::Server server(fake_http::silence());
  // Atomic because the canceller thread writes it while perform() reads it. The request keeps only
  // a pointer, so the flag must outlive both calls. It starts as true to show that a call
  // cancelled beforehand sends nothing.
  std::atomic<bool> gone{true};
  http_client::Request req;
  req.url = server.url("/");
  req.cancelled = &gone;
  EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::Cancelled);
  EXPECT_EQ(server.request_count(), 0u);

  gone = false;
  req.timeout = std::chrono::minutes(5);
  // The pause lets the second call get under way first, so that it is cancelled while waiting for
  // the silent server.
  std::thread canceller([&gone] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gone = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::Cancelled);
  // Must come before the thread object is destroyed, since destroying a joinable thread ends the
  // process. The check above is an EXPECT, so a failure there still reaches this line.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the time limit
}

TEST_F(HttpClientTest, BodyOver16MiBAndDroppedConnectionAreReadFailures) {
  {
    // One byte over the limit fails the call; the next block sends exactly 16 MiB, 16777216 bytes,
    // and must get all of it back.
    fake_http::Server server(fake_http::reply(200, "text/plain", std::string(16 * 1024 * 1024 + 1, 'a')));
    http_client::Request req;
    req.url = server.url("/");
    EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::Read);
  }
  {
    fake_http::Server server(fake_http::reply(200, "text/plain", std::string(16 * 1024 * 1024, 'a')));
    http_client::Request req;
    req.url = server.url("/");
    EXPECT_EQ(expect_response(http_client::perform(req)).body.size(), 16u * 1024 * 1024);
  }
  {
    fake_http::Reply drop;
    drop.drop = true;
    fake_http::Server server(drop);
    http_client::Request req;
    req.url = server.url("/");
    EXPECT_EQ(expect_failure(http_client::perform(req)).kind, FailureKind::Read);
  }
}

// A counted body holds its part of the memory budget while it lives, conversion
// included; one that does not fit beside what others hold ends the call as Busy.
TEST_F(HttpClientTest, ACountedBodyHoldsItsPartOfTheBudget) {
  auto& budget = memory_budget::process();
  const size_t size = 4u * 1024 * 1024;
  struct Case {
    std::string content_type, bytes;
    size_t at_least;  // what the body holds while it lives
  };
  // The amount held follows the UTF-8 result, not the bytes received. With 4 MiB sent, ASCII stays
  // at 4 MiB; each \xe9 read as ISO-8859-1 becomes two bytes, so 8 MiB; each invalid \xff becomes
  // the three-byte replacement character, so 12 MiB.
  const Case cases[] = {
      {"text/plain", std::string(size, 'a'), size},
      {"text/plain; charset=iso-8859-1", std::string(size, '\xe9'), 2 * size},
      {"text/plain", std::string(size, '\xff'), 3 * size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    fake_http::Server server(fake_http::reply(200, c.content_type, c.bytes));
    http_client::Request req;
    req.url = server.url("/");
    req.count_body = true;
    // The budget may already be partly in use, so the checks compare against this reading instead
    // of zero. The inner block ends the Response's life, and with it the hold, before the budget
    // is read again.
    const size_t before = budget.in_use();
    {
      Response r = expect_response(http_client::perform(req));
      EXPECT_GE(r.body.size(), c.bytes.size());
      EXPECT_GE(budget.in_use() - before, c.at_least);
      // The hold has to cover the capacity, since that is the memory the string really occupies,
      // which can be more than its size.
      EXPECT_GE(r.body_hold.bytes(), r.body.capacity());
    }
    EXPECT_EQ(budget.in_use(), before);

    // Leaves only half the body's size free, 2 MiB for a body of 4 MiB, so the same request that
    // just succeeded can no longer fit. The reservation ends with this round of the loop.
    auto others = budget.try_reserve(budget.capacity() - budget.in_use() - size / 2);
    ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(others));
    const Failure refused = expect_failure(http_client::perform(req));
    EXPECT_EQ(refused.kind, FailureKind::Busy) << refused.message;
    // The refusal comes after the answer's headers have arrived, which tells this Busy from a call
    // that got no answer.
    EXPECT_TRUE(refused.headers_received);
  }
  // Uncounted, the same body is read whatever the budget holds.
  fake_http::Server server(fake_http::reply(200, "text/plain", std::string(size, 'a')));
  // Takes everything that is left, so a body that was counted by mistake could not be read here.
  auto others = budget.try_reserve(budget.capacity() - budget.in_use());
  ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(others));
  http_client::Request req;
  req.url = server.url("/");
  EXPECT_EQ(expect_response(http_client::perform(req)).body.size(), size);
}

TEST_F(HttpClientTest, BodyIsDecodedByTheCharsetOfTheAnswer) {
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // Without a charset, or with an unknown one, the body is read as UTF-8 and invalid bytes become
  // U+FFFD. The literal "a\xff" "b" is split because b is a hex digit and would otherwise join the
  // escape. The UTF-16 case gives its length because its bytes contain NULs.
  const Case cases[] = {
      {"text/html; charset=iso-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/html; charset=\"ISO-8859-1\"", "\xe9", "\xc3\xa9"},
      {"text/html;charset=windows-1252", "\x80", "\xe2\x82\xac"},
      {"text/html; charset=utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/html", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"", "\xc3", "\xef\xbf\xbd"},
      {"text/html; charset=no-such-charset", "ok\xff", "ok\xef\xbf\xbd"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
  };
  for (const auto& c : cases) {
    fake_http::Server server(fake_http::reply(200, c.content_type, c.bytes));
    http_client::Request req;
    req.url = server.url("/");
    EXPECT_EQ(expect_response(http_client::perform(req)).body, c.text) << c.content_type;
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttp) {
  // The final server has to exist first, because its port goes into the Location header of the one
  // that redirects.
  fake_http::Server target(fake_http::reply(200, "text/plain", "landed"));
  fake_http::Reply to_target = fake_http::reply(302, "text/plain", "");
  to_target.headers = {{"Location", target.url("/end")}};
  fake_http::Server hop(to_target);

  http_client::Request req;
  req.url = hop.url("/");
  EXPECT_EQ(expect_response(http_client::perform(req)).status, 302);
  req.follow_redirects = true;
  Response r = expect_response(http_client::perform(req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "landed");

  fake_http::Reply to_file = fake_http::reply(302, "text/plain", "");
  to_file.headers = {{"Location", "file:///etc/hostname"}};
  fake_http::Server bad_hop(to_file);
  req.url = bad_hop.url("/");
  // Following is still switched on here, so it is the file scheme that makes the call fail. The
  // kind of failure is left open.
  EXPECT_TRUE(std::holds_alternative<Failure>(http_client::perform(req)));
}

TEST_F(HttpClientTest, RedirectsFromAPublicSiteToPrivateAddressesAreRefused) {
  fake_http::Server target(fake_http::reply(200, "text/plain", "internal page"));
  auto redirect_to = [](std::string location) {
    fake_http::Reply r = fake_http::reply(302, "text/plain", "");
    r.headers = {{"Location", std::move(location)}};
    return r;
  };
  const std::string port = std::to_string(target.port());
  for (const std::string& location : {target.url("/dashboard"), "http://0x7f000001:" + port + "/dashboard",
                                      "http://2130706433:" + port + "/", "http://[::ffff:127.0.0.1]:" + port + "/"}) {
    SCOPED_TRACE(location);
    fake_http::Server site(redirect_to(location));
    http_client::Request req;
    req.url = site.url("/");
    req.follow_redirects = true;
    req.refuse_private_redirects = true;
    // The test site is itself on loopback, and from such a site perform() follows the redirect, as
    // shown further down. This entry point treats the first hop as public, so that the refusal can
    // be tested without a real public site.
    const Failure f = expect_failure(http_client::perform_after_public_first_hop(req));
    EXPECT_EQ(f.kind, FailureKind::Connect);
    // The target is shared by all rounds, so zero here means that none of the redirects so far
    // reached it. The site is new in each round and is asked once.
    EXPECT_EQ(target.request_count(), 0u);
    EXPECT_EQ(site.request_count(), 1u);
  }

  // A client that asks for a loopback site is followed there, and without the option
  // nothing is checked.
  fake_http::Server site(redirect_to(target.url("/dashboard")));
  http_client::Request req;
  req.url = site.url("/");
  req.follow_redirects = true;
  req.refuse_private_redirects = true;
  EXPECT_EQ(expect_response(http_client::perform(req)).body, "internal page");
  req.refuse_private_redirects = false;
  EXPECT_EQ(expect_response(http_client::perform_after_public_first_hop(req)).body, "internal page");
  // Exactly the two calls just above; the four refused ones added nothing.
  EXPECT_EQ(target.request_count(), 2u);
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsHonoured) {
  fake_http::Server proxy(fake_http::reply(200, "text/plain", "via proxy"));
  // libcurl by itself reads http_proxy only in lower case, so the client has to see to the
  // upper-case name.
  fake_http::ScopedEnv upper("HTTP_PROXY", proxy.base());
  http_client::Request req;
  req.url = "http://central.brindlewick.internal/api/v1/sync?x=1";
  EXPECT_EQ(expect_response(http_client::perform(req)).body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A proxy is sent the absolute URL as its request target, which proves that the request was made
  // as a proxy request. The host name need not resolve.
  EXPECT_EQ(proxy.requests()[0].target, "http://central.brindlewick.internal/api/v1/sync?x=1");

  // NO_PROXY still applies to the upper-case setting.
  fake_http::Server direct(fake_http::reply(200, "text/plain", "direct"));
  fake_http::ScopedEnv no("NO_PROXY", "127.0.0.1");
  req.url = direct.url("/");
  EXPECT_EQ(expect_response(http_client::perform(req)).body, "direct");
  // Still the one request from before: the second call went past the proxy.
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST_F(HttpClientTest, LowerCaseHttpProxyWinsOverUpperCase) {
  fake_http::Server lower_proxy(fake_http::reply(200, "text/plain", "lower"));
  fake_http::Server upper_proxy(fake_http::reply(200, "text/plain", "upper"));
  // Both names are set at once, so the body that comes back tells which proxy was used.
  fake_http::ScopedEnv lower("http_proxy", lower_proxy.base());
  fake_http::ScopedEnv upper("HTTP_PROXY", upper_proxy.base());
  http_client::Request req;
  req.url = "http://site.example/";
  EXPECT_EQ(expect_response(http_client::perform(req)).body, "lower");
}

}  // namespace

}  // namespace brindlewick
