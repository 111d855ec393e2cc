// The server's own route table against the list of every route it must serve.
#include "routes.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

// Registration order; "MOUNT" is the static-file service.
const std::vector<std::string> kRoutes = {
    "GET /",
    "GET /dashboard",
    "GET /traffic",
    "GET /gui",
    "MOUNT /static",
    "POST /api/v1/filter/check",
    "GET /api/v1/health",
    "POST /api/v1/blocklist/load",
    "POST /api/v1/blocklist/lookup",
    "POST /api/v1/blocklist/update",
    "POST /api/v1/classify/keyword",
    "POST /api/v1/classify/ml",
    "POST /api/v1/classify/llm",
    "POST /api/v1/decide/block",
    "POST /api/v1/decide/realtime",
    "POST /api/v1/device/register",
    "POST /api/v1/device/history",
    "POST /api/v1/device/mdm",
    "POST /api/v1/dash/overview",
    "POST /api/v1/dash/flagged",
    "POST /api/v1/dash/review",
    "POST /api/v1/dash/health",
    "POST /api/v1/dash/search",
    "POST /api/v1/dash/notification",
    "POST /api/v1/ai/ticket/receive",
    "POST /api/v1/ai/ticket/triage",
    "POST /api/v1/ai/ticket/resolve",
    "POST /api/v1/ai/ticket/escalate",
    "POST /api/v1/ai/unblock/review",
    "POST /api/v1/circumvent/vpn",
    "POST /api/v1/circumvent/doh",
    "POST /api/v1/circumvent/extension",
    "POST /api/v1/net/dns",
    "POST /api/v1/net/https",
    "POST /api/v1/net/traffic",
    "POST /api/v1/heal/db",
    "POST /api/v1/heal/cache",
    "POST /api/v1/heal/queue",
    "POST /api/v1/heal/disk",
    "POST /api/v1/heal/dns",
    "POST /api/v1/cruncher/crawl",
    "POST /api/v1/domain-db/lookup",
    "POST /api/v1/domain-db/store",
    "POST /api/v1/classify/openrouter",
    "POST /api/v1/sync/pull",
    "POST /api/v1/sync/push",
    "GET /api/v1/stats",
    "GET /api/v1/domain/lookup/:domain",
};

// Writes the built table in the form of kRoutes, keeping the order of routes(). The mount flag is
// looked at before the method, so a mount reads "MOUNT /static" whatever method it carries.
std::vector<std::string> registered() {
  const auto table = routes::build_route_table();
  std::vector<std::string> rows;
  for (const auto& r : table.routes())
    rows.push_back(std::string(r.mount ? "MOUNT" : http::method_name(r.method)) + " " + r.path);
  return rows;
}

TEST(ServerRoutes, EveryRouteOnceAndNoOther) {
  // Sorted copies are compared here; kRoutes itself must keep its order for the registration order
  // test.
  auto want = kRoutes;
  auto got = registered();
  // Both steps below need sorted input: set_difference requires it, and adjacent_find sees only
  // equal neighbours.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  std::vector<std::string> missing, extra;
  // Taking the difference both ways makes a failure name the routes concerned instead of printing
  // two long lists. Repeats count: a route listed once but registered twice leaves one copy in
  // `extra`.
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(extra, std::vector<std::string>{});
  // adjacent_find returns the end when no two neighbours are equal. It also catches a route that
  // stands twice in both lists, which the differences would cancel out.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a route registered twice";
}

// Compares position by position, so two swapped routes fail here though the sorted comparison
// passes. A new route must therefore go into kRoutes at the place where it is registered.
TEST(ServerRoutes, RegistrationOrder) { EXPECT_EQ(registered(), kRoutes); }

}  // namespace

}  // namespace brindlewick
