// The statistics answer against a live PostgreSQL. Each case hides the shared tables
// (search_path pg_temp only) and counts TEMP tables of its own, so the shared tables are
// never touched; without a reachable database those cases are skipped.
#include "handlers/db_stats.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_write.h"
#include "tests/db_session.h"

namespace brindlewick {

namespace {

using db_session::database_up;
using db_session::prepared;

constexpr const char* kHideSharedTables = "SET search_path TO pg_temp";
constexpr const char* kDomains = "CREATE TEMP TABLE domains (domain text)";
constexpr const char* kBlocklist = "CREATE TEMP TABLE blocklist (domain text, active boolean)";
constexpr const char* kTraffic = "CREATE TEMP TABLE traffic_logs (url text, decision text)";
constexpr const char* kQueue = "CREATE TEMP TABLE cruncher_queue (domain text, status text)";

std::string stats_with(std::vector<std::string> setup) {
  setup.insert(setup.begin(), kHideSharedTables);
  auto conn = prepared(setup);
  if (!conn) return "<no database>";
  return json_write::to_json(handlers::db_stats_answer(std::move(*conn)));
}

TEST(DbStats, ConnectFailureIsErrorBody) {
  auto answer = handlers::db_stats_answer(
      db::db_connect_to("postgresql://brindlewick@127.0.0.1:1/x?sslmode=disable&gssencmode=disable"));
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("db connect: ", 0), 0u) << answer.dump();
}

TEST(DbStats, Counts) {
  if (!database_up()) GTEST_SKIP() << "no database";
  struct Case { const char* name; std::vector<std::string> setup; const char* answer; };
  const std::vector<Case> cases = {
      {"no tables at all", {},
       R"({"allowed_count":0,"blocked_count":0,"blocklist_entries":0,"cruncher_done":0,"cruncher_pending":0,"domains_classified":0,"total_traffic":0})"},
      {"empty tables", {kDomains, kBlocklist, kTraffic, kQueue},
       R"({"allowed_count":0,"blocked_count":0,"blocklist_entries":0,"cruncher_done":0,"cruncher_pending":0,"domains_classified":0,"total_traffic":0})"},
      {"what each count takes",
       {kDomains, kBlocklist, kTraffic, kQueue,
        "INSERT INTO domains VALUES ('a'), ('b'), ('c')",
        "INSERT INTO blocklist VALUES ('a', true), ('b', false), ('c', NULL), ('d', true)",
        "INSERT INTO traffic_logs VALUES ('1', 'block'), ('2', 'allow'), ('3', 'allow'), ('4', 'unknown'), "
        "('5', 'review'), ('6', 'Block'), ('7', NULL)",
        "INSERT INTO cruncher_queue VALUES ('a', 'pending'), ('b', 'done'), ('c', 'Pending'), ('d', 'failed'), "
        "('e', 'pending '), ('f', 'pending'), ('g', NULL)"},
       R"({"allowed_count":2,"blocked_count":1,"blocklist_entries":2,"cruncher_done":1,"cruncher_pending":2,"domains_classified":3,"total_traffic":7})"},
      {"a missing table gives 0 for its counts only",
       {kDomains, kBlocklist, kTraffic, "INSERT INTO domains VALUES ('a')",
        "INSERT INTO blocklist VALUES ('a', true)", "INSERT INTO traffic_logs VALUES ('1', 'block'), ('2', 'allow')"},
       R"({"allowed_count":1,"blocked_count":1,"blocklist_entries":1,"cruncher_done":0,"cruncher_pending":0,"domains_classified":1,"total_traffic":2})"},
      {"a failing statement does not stop the later ones",
       {kDomains, "CREATE TEMP TABLE blocklist (domain text)", kTraffic, kQueue,
        "INSERT INTO domains VALUES ('a')", "INSERT INTO traffic_logs VALUES ('1', 'allow')",
        "INSERT INTO cruncher_queue VALUES ('a', 'done')"},
       R"({"allowed_count":1,"blocked_count":0,"blocklist_entries":0,"cruncher_done":1,"cruncher_pending":0,"domains_classified":1,"total_traffic":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stats_with(c.setup), c.answer) << c.name;
}

}  // namespace

}  // namespace brindlewick
