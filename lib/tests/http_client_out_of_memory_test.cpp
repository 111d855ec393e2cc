// libcurl is C: an allocation that throws while a body is taken in must fail the call,
// never unwind through libcurl's frames.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "http_client.h"
#include "test_support/failing_allocation.h"
#include "test_support/fake_http_server.h"

namespace brindlewick {
namespace {

TEST(HttpClientOutOfMemoryTest, ABodyThatCannotBeHeldFailsTheCall) {
  fake_http::NoProxyEnv no_proxy;
  fake_http::Server server(fake_http::reply(200, "text/plain", std::string(1 << 20, 'x')));
  for (const bool counted : {false, true}) {
    http_client::Request req;
    req.url = server.url("/");
    req.count_body = counted;
    http_client::Outcome outcome;
    bool threw = false;
    try {
      // The body's buffer grows past this; nothing the call makes before it does.
      failing_allocation::Scope failing(-1, 256 * 1024);
      outcome = http_client::perform(req);
    } catch (...) {
      threw = true;
    }
    EXPECT_FALSE(threw) << counted;
    const auto* failure = std::get_if<http_client::Failure>(&outcome);
    ASSERT_NE(failure, nullptr) << counted;
    EXPECT_EQ(failure->kind, http_client::FailureKind::Read) << counted;
    EXPECT_TRUE(failure->headers_received) << counted;
  }
}

}  // namespace
}  // namespace brindlewick
