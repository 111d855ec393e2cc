// The database steps against the local PostgreSQL (scripts/dev-db). Every test uses
// rows of its own (names carry the process id) and removes them, so tests may run in
// parallel with others that use the same tables. Skipped when PostgreSQL is down.
#include "db/connection.h"
#include "db/steps.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brindlewick::db {
namespace {

using namespace std::chrono_literals;

// The whole time limit, for a step called on its own.
DbTimeBudget& full_budget() {
  thread_local DbTimeBudget budget;
  budget = DbTimeBudget();
  return budget;
}

class DbSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db_connect();
    if (auto* e = std::get_if<std::string>(&c)) GTEST_SKIP() << "PostgreSQL not reachable: " << *e;
    tag_ = "ut" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    if (tag_.empty()) return;
    const std::string like = tag_ + "%";
    for (const char* sql : {"DELETE FROM domains WHERE domain LIKE $1", "DELETE FROM blocklist WHERE domain LIKE $1",
                            "DELETE FROM policies WHERE category LIKE $1",
                            "DELETE FROM traffic_logs WHERE request_id LIKE $1",
                            "DELETE FROM cruncher_queue WHERE domain LIKE $1"})
      exec(sql, {DbParam::text(like)});
  }

  DbRows exec(const char* sql, std::initializer_list<DbParam> params) {
    auto c = db_connect();
    auto result = std::get<DbConnection>(c).exec(sql, params);
    if (auto* e = std::get_if<std::string>(&result)) ADD_FAILURE() << sql << ": " << *e;
    return std::move(std::get<DbRows>(result));
  }
  void add_domain(const std::string& domain, const char* category, const char* confidence) {
    exec("INSERT INTO domains (domain, category, confidence, source) VALUES ($1, $2, $3::text::real, 'src')",
         {DbParam::text(domain), DbParam::text(category), DbParam::text(confidence)});
  }
  std::string name(const char* n) const { return tag_ + n; }

  std::string tag_;
};

TEST(DbConnect, FailuresGiveTheClientText) {
  auto closed = db_connect_to("postgres://brindlewick:x@localhost:1/brindlewick?sslmode=disable&gssencmode=disable");
  ASSERT_TRUE(std::holds_alternative<std::string>(closed));
  EXPECT_EQ(std::get<std::string>(closed).rfind("db connect: connection to server at", 0), 0u)
      << std::get<std::string>(closed);
  EXPECT_NE(std::get<std::string>(closed).back(), '\n');
}

// A listener that completes the TCP handshake (the kernel does, from the backlog) and
// never says a word, like a hung database server.
TEST(DbConnect, SilentServerTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string conninfo = "postgres://brindlewick:x@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                               "/brindlewick?sslmode=disable&gssencmode=disable";

  // Run on a detached thread so that a hang fails the test instead of stalling it.
  auto done = std::make_shared<std::promise<std::string>>();
  auto answer = done->get_future();
  std::thread([done, conninfo] {
    auto r = db_connect_to(conninfo.c_str(), DbClock::now() + 2s);
    done->set_value(std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "connected");
  }).detach();
  // Generous: the connect's own 2 s deadline ends it; a busy machine may take a while.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "connect never gave up";
  EXPECT_EQ(answer.get().rfind("db connect: ", 0), 0u);
  ::close(listener);
}

TEST_F(DbSteps, WrongPasswordIsRefused) {
  auto refused = db_connect_to(
      "postgres://brindlewick:wrong@localhost:5432/brindlewick?sslmode=disable&gssencmode=disable");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_NE(std::get<std::string>(refused).find("password authentication failed"), std::string::npos);
}

TEST(DbPolicy, DefaultRule) {
  for (const char* allowed : {"news", "other", "search", "education"}) EXPECT_EQ(default_policy_action(allowed), "allow");
  for (const char* blocked : {"search_engines", "gambling", "", "News", "EDUCATION", " news"})
    EXPECT_EQ(default_policy_action(blocked), "block") << blocked;
}

TEST(DbCruncher, CrawlUrl) {
  EXPECT_EQ(crawl_url("a.com/x"), "https://a.com/x");
  EXPECT_EQ(crawl_url("a.com/?u=http://b"), "a.com/?u=http://b");
  EXPECT_EQ(crawl_url("ftp://a.com/"), "ftp://a.com/");
  EXPECT_EQ(crawl_url(""), "https://");
}

TEST_F(DbSteps, LookupWidensTheStoredRealAndComparesExactly) {
  add_domain(name("a.test"), "gambling", "0.95");
  add_domain(name("one.test"), "news", "1");
  add_domain(name("nan.test"), "news", "NaN");
  auto a = db_lookup_domain(name("a.test"), full_budget()).record;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->category, "gambling");
  EXPECT_EQ(a->source, "src");
  EXPECT_EQ(a->confidence, static_cast<double>(0.95f));
  EXPECT_EQ(db_lookup_domain(name("one.test"), full_budget()).record->confidence, 1.0);
  EXPECT_TRUE(std::isnan(db_lookup_domain(name("nan.test"), full_budget()).record->confidence));
  EXPECT_FALSE(db_lookup_domain(name("A.test"), full_budget()).record);
  EXPECT_FALSE(db_lookup_domain(name("a.test."), full_budget()).record);
}

TEST_F(DbSteps, ParametersAreBinarySafe) {
  exec("INSERT INTO blocklist VALUES ($1, 'malware', true)", {DbParam::text(name("nul.test"))});
  // A NUL byte must not cut the value down to a listed domain.
  const std::string with_nul = name("nul.test") + std::string("\0x", 2);
  EXPECT_FALSE(db_check_blocklist(with_nul, full_budget()));
  EXPECT_EQ(db_check_blocklist(name("nul.test"), full_budget()), "malware");
  // Quotes and backslashes travel as data.
  const std::string odd = name("o'd\\d\"");
  exec("INSERT INTO blocklist VALUES ($1, 'x', true)", {DbParam::text(odd)});
  EXPECT_EQ(db_check_blocklist(odd, full_budget()), "x");
}

TEST_F(DbSteps, PolicyReadsCentralRowsOnly) {
  exec("INSERT INTO policies VALUES ('x', $1, 'allow')", {DbParam::text(name("other-school"))});
  exec("INSERT INTO policies VALUES ('central', $1, 'review')", {DbParam::text(name("reviewed"))});
  EXPECT_EQ(db_check_policy(name("other-school"), full_budget()), "block");
  EXPECT_EQ(db_check_policy(name("reviewed"), full_budget()), "review");
  EXPECT_EQ(db_check_policy("education", full_budget()), "allow");
  EXPECT_EQ(db_check_policy("Education", full_budget()), "block");
}

TEST_F(DbSteps, IncrementRaisesCountAndStampsTime) {
  add_domain(name("hit.test"), "news", "0.5");
  const int64_t before = db_now_ns();
  db_increment_hit(name("hit.test"), full_budget());
  auto first = exec("SELECT last_updated FROM domains WHERE domain = $1", {DbParam::text(name("hit.test"))});
  db_increment_hit(name("hit.test"), full_budget());
  const int64_t after = db_now_ns();
  auto rows = exec("SELECT hit_count, last_updated FROM domains WHERE domain = $1", {DbParam::text(name("hit.test"))});
  EXPECT_EQ(db_bigint(rows, 0, 0), 2);
  const int64_t t1 = *db_bigint(first, 0, 0), t2 = *db_bigint(rows, 0, 1);
  EXPECT_LE(before, t1);
  EXPECT_LE(t1, t2);
  EXPECT_LE(t2, after);
}

TEST_F(DbSteps, BlocklistCountsActiveRowsOnly) {
  exec("INSERT INTO blocklist VALUES ($1, 'a', false), ($2, 'b', NULL), ($3, 'c', true)",
       {DbParam::text(name("off.test")), DbParam::text(name("null.test")), DbParam::text(name("on.test"))});
  EXPECT_FALSE(db_check_blocklist(name("off.test"), full_budget()));
  EXPECT_FALSE(db_check_blocklist(name("null.test"), full_budget()));
  EXPECT_EQ(db_check_blocklist(name("on.test"), full_budget()), "c");
  EXPECT_FALSE(db_check_blocklist(name("ON.test"), full_budget()));
}

TEST_F(DbSteps, LogRowStoresNullCategoryAndCentralSchool) {
  db_log_traffic({.request_id = name("r"), .device_id = "d", .url = "u", .domain = "dom", .decision = "allow",
                  .tier = "classify", .category = std::nullopt, .reason = "why"}, full_budget());
  auto rows = exec("SELECT school_id, category IS NULL, reason, timestamp_ns FROM traffic_logs WHERE request_id = $1",
                   {DbParam::text(name("r"))});
  ASSERT_EQ(rows.count(), 1);
  EXPECT_EQ(db_text(rows, 0, 0), "central");
  EXPECT_EQ(db_text(rows, 0, 2), "why");
  EXPECT_GT(*db_bigint(rows, 0, 3), 0);
}

TEST_F(DbSteps, LogRowKeepsTextsWithNulBytes) {
  // PostgreSQL text holds no NUL: such a row must still be written, NUL as U+FFFD.
  const std::string nul("\0", 1), fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    TrafficLogRow row;
    const char* column;
    std::string stored;
  };
  const std::string url = "http://a.test/x" + nul + "y", dev = "d" + nul, dom = "a" + nul + ".test",
                    cat = "c" + nul, why = nul + "why";
  const std::vector<Case> cases = {
      {"url", {.url = url}, "url", "http://a.test/x" + fffd + "y"},
      {"device", {.device_id = dev}, "device_id", "d" + fffd},
      {"domain", {.domain = dom}, "domain", "a" + fffd + ".test"},
      {"category", {.category = cat}, "category", "c" + fffd},
      {"reason", {.reason = why}, "reason", fffd + "why"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string rid = name("nul") + std::to_string(i);
    TrafficLogRow row = cases[i].row;
    row.request_id = rid;
    row.decision = "allow";
    row.tier = "classify";
    db_log_traffic(row, full_budget());
    const std::string sql = std::string("SELECT ") + cases[i].column + " FROM traffic_logs WHERE request_id = $1";
    auto rows = exec(sql.c_str(), {DbParam::text(rid)});
    ASSERT_EQ(rows.count(), 1);
    EXPECT_EQ(db_text(rows, 0, 0), cases[i].stored);
  }
}

TEST_F(DbSteps, QueueKeepsTheFirstRowOfADomain) {
  db_submit_cruncher(name("q.test"), "q.test/first", full_budget());
  exec("UPDATE cruncher_queue SET status = 'done' WHERE domain = $1", {DbParam::text(name("q.test"))});
  db_submit_cruncher(name("q.test"), "http://q.test/second", full_budget());
  auto rows = exec("SELECT url, status FROM cruncher_queue WHERE domain = $1", {DbParam::text(name("q.test"))});
  ASSERT_EQ(rows.count(), 1);
  EXPECT_EQ(db_text(rows, 0, 0), "https://q.test/first");
  EXPECT_EQ(db_text(rows, 0, 1), "done");
}

// PostgreSQL text holds no NUL: the crawl-queue row stores it as the log row does.
TEST_F(DbSteps, QueueRowKeepsTextsWithNulBytes) {
  const std::string nul("\0", 1), fffd = "\xEF\xBF\xBD";
  const std::string domain = name("n") + nul + "q.test";
  db_submit_cruncher(domain, domain + "/x" + nul + "y", full_budget());
  auto rows = exec("SELECT domain, url FROM cruncher_queue WHERE domain = $1",
                   {DbParam::text(name("n") + fffd + "q.test")});
  ASSERT_EQ(rows.count(), 1);
  EXPECT_EQ(db_text(rows, 0, 1), "https://" + name("n") + fffd + "q.test/x" + fffd + "y");
}

TEST_F(DbSteps, TypedReadsCheckTheColumnType) {
  auto rows = exec("SELECT 1::int4, NULL::text, 'x'::varchar, 2::int8, 0.5::float8, 0.5::real", {});
  EXPECT_FALSE(db_text(rows, 0, 0));
  EXPECT_FALSE(db_bigint(rows, 0, 0));
  EXPECT_FALSE(db_text(rows, 0, 1));
  EXPECT_EQ(db_text(rows, 0, 2), "x");
  EXPECT_EQ(db_bigint(rows, 0, 3), 2);
  EXPECT_FALSE(db_real(rows, 0, 3));
  EXPECT_FALSE(db_real(rows, 0, 4));  // double precision is not a real
  EXPECT_EQ(db_real(rows, 0, 5), 0.5);
  EXPECT_FALSE(db_text(rows, 1, 2));  // no such row
  EXPECT_FALSE(db_text(rows, 0, 9));  // no such column
}

TEST_F(DbSteps, ConnectionLostMidwayIsReportedOnce) {
  auto c = db_connect();
  auto& conn = std::get<DbConnection>(c);
  auto pid_rows = conn.exec("SELECT pg_backend_pid()::text", {});
  ASSERT_TRUE(std::holds_alternative<DbRows>(pid_rows)) << std::get<std::string>(pid_rows);
  const auto pid = db_text(std::get<DbRows>(pid_rows), 0, 0);
  ASSERT_TRUE(pid);
  exec("SELECT pg_terminate_backend($1::text::int)", {DbParam::text(*pid)});
  testing::internal::CaptureStderr();
  auto first = conn.exec("SELECT 1", {});
  auto second = conn.exec("SELECT 1", {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_TRUE(std::holds_alternative<std::string>(second));
  // The driver's line once, and one failure line for the loss.
  EXPECT_EQ(err.rfind("[db] Connection error: ", 0), 0u) << err;
  size_t driver_lines = 0;
  for (size_t at = err.find("[db] "); at != std::string::npos; at = err.find("[db] ", at + 1)) ++driver_lines;
  EXPECT_EQ(driver_lines, 1u) << err;
  EXPECT_NE(err.find("brindlewick: failure: database step connection: connection lost: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// A statement stuck behind a lock gives up at the connection's deadline, is cancelled on
// the server (not left waiting there) and leaves the connection unusable.
TEST_F(DbSteps, StatementPastItsDeadlineIsCancelled) {
  const std::string key = std::to_string(700000 + ::getpid());
  auto held = db_connect("test");
  auto& lock_owner = std::get<DbConnection>(held);
  ASSERT_TRUE(std::holds_alternative<DbRows>(lock_owner.exec(("SELECT pg_advisory_lock(" + key + ")").c_str(), {})));

  testing::internal::CaptureStderr();
  auto waiter = std::async(std::launch::async, [&key] {
    auto c = db_connect("waiter", DbClock::now() + 1s);
    auto& conn = std::get<DbConnection>(c);
    auto first = conn.exec(("SELECT pg_advisory_lock(" + key + ")").c_str(), {});
    auto second = conn.exec("SELECT 1", {});
    return std::pair(std::move(first), std::move(second));
  });
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready) << "the statement never gave up";
  auto [first, second] = waiter.get();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "timeout expired");
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), "timeout expired");
  EXPECT_NE(err.find("brindlewick: failure: database step waiter: timeout: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // The cancelled statement no longer waits for the lock on the server.
  const std::string waiting =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = " + key;
  int64_t left = -1;
  for (int i = 0; i < 600 && left != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    left = db_bigint(exec(waiting.c_str(), {}), 0, 0).value_or(-1);
  }
  EXPECT_EQ(left, 0);
}

// With the budget used up by earlier steps, a step takes its connect-failure fallback at
// once; a step is charged the time it took.
TEST_F(DbSteps, StepsShareOneTimeBudget) {
  exec("INSERT INTO blocklist VALUES ($1, 'malware', true)", {DbParam::text(name("spent.test"))});
  DbTimeBudget budget;
  EXPECT_EQ(db_check_blocklist(name("spent.test"), budget), "malware");
  EXPECT_LT(budget.left(), kDbTimeLimit);
  DbTimeBudget spent(0s);
  EXPECT_FALSE(db_check_blocklist(name("spent.test"), spent));
  EXPECT_EQ(db_check_policy("news", spent), "block");
  // What is left when little is: kept for the log write, which the steps before it
  // leave alone.
  DbTimeBudget little(1500ms);
  EXPECT_FALSE(db_check_blocklist(name("spent.test"), little));
  db_log_traffic({.request_id = name("kept"), .decision = "block"}, little);
  EXPECT_EQ(db_bigint(exec("SELECT count(*) FROM traffic_logs WHERE request_id = $1", {DbParam::text(name("kept"))}), 0, 0),
            1);
}

// Whatever the steps before it took, each step of a check has its floor: run every
// order with each step using all it may, and no later step is left short.
TEST(DbStepShares, EarlierStepsLeaveEveryLaterStepItsFloor) {
  using S = CheckStep;
  const std::vector<std::vector<CheckStep>> orders = {
      {S::LookupDomain, S::CheckPolicy, S::IncrementHit, S::LogTraffic},
      {S::LookupDomain, S::CheckBlocklist, S::LogTraffic},
      {S::LookupDomain, S::CheckBlocklist, S::LogTraffic, S::SubmitCruncher},
      {S::LookupDomain, S::LogTraffic, S::SubmitCruncher},
  };
  for (size_t o = 0; o < orders.size(); ++o) {
    DbClock::duration left = kDbTimeLimit;
    for (size_t i = 0; i < orders[o].size(); ++i) {
      SCOPED_TRACE("order " + std::to_string(o) + ", step " + std::to_string(i));
      const auto share = step_share(orders[o][i], left);
      EXPECT_GE(share, step_floor(orders[o][i]));
      EXPECT_LE(share, left);
      left -= share;
    }
  }
  // Time a quick step leaves goes on to the next; a check's limit is never exceeded.
  EXPECT_EQ(step_share(S::CheckBlocklist, kDbTimeLimit - 10ms), kDbTimeLimit - 10ms - step_floor(S::LogTraffic));
  EXPECT_EQ(step_share(S::LogTraffic, 2500ms), 2500ms);
  EXPECT_EQ(step_share(S::CheckBlocklist, 1500ms), DbClock::duration::zero());
}

// A domain lookup that used its whole share (a locked domains table) leaves the
// blocklist step time to answer.
TEST_F(DbSteps, BlocklistAnswersAfterTheLookupUsedItsShare) {
  exec("INSERT INTO blocklist VALUES ($1, 'malware', true)", {DbParam::text(name("share.test"))});
  DbTimeBudget budget;
  budget.spend(step_share(CheckStep::LookupDomain, budget.left()));
  EXPECT_EQ(db_check_blocklist(name("share.test"), budget), "malware");
  db_log_traffic({.request_id = name("share"), .decision = "block"}, budget);
  EXPECT_EQ(db_bigint(exec("SELECT count(*) FROM traffic_logs WHERE request_id = $1", {DbParam::text(name("share"))}),
                      0, 0),
            1);
}

// Failed statements that may succeed on a fresh connection, and those that may not.
TEST_F(DbSteps, WorthARetryOnlyWhenTheConnectionOrTheMomentFailed) {
  const std::string key = std::to_string(710000 + ::getpid());
  auto held = db_connect("test");
  ASSERT_TRUE(std::holds_alternative<DbRows>(
      std::get<DbConnection>(held).exec(("SELECT pg_advisory_lock(" + key + ")").c_str(), {})));
  struct Case {
    const char* what;
    DbClock::duration limit;
    std::vector<std::string> statements;  // the last one fails
    bool lost_first = false;              // the server ends the connection before the last
    bool worth;
  };
  const std::vector<Case> cases = {
      {"syntax error", 10s, {"SELEC 1"}, false, false},
      {"missing table", 10s, {"SELECT * FROM no_such_table_here"}, false, false},
      {"connection ended by the server", 10s, {"SELECT 1"}, true, true},
      {"lock time-out", 10s, {"SET lock_timeout = '50ms'", "SELECT pg_advisory_lock(" + key + ")"}, false, true},
      {"cancelled by the server's own time-out",
       10s,
       {"SET statement_timeout = '50ms'", "SELECT pg_sleep(30)"},
       false,
       true},
      {"past its own deadline", 300ms, {"SELECT pg_advisory_lock(" + key + ")"}, false, false},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connected = db_connect("test", DbClock::now() + c.limit);
    ASSERT_TRUE(std::holds_alternative<DbConnection>(connected));
    auto& conn = std::get<DbConnection>(connected);
    if (c.lost_first) {
      auto pid = conn.exec("SELECT pg_backend_pid()::text", {});
      ASSERT_TRUE(std::holds_alternative<DbRows>(pid));
      exec("SELECT pg_terminate_backend($1::text::int)", {DbParam::text(*db_text(std::get<DbRows>(pid), 0, 0))});
    }
    DbQueryResult result = std::string();
    for (const std::string& sql : c.statements) result = conn.exec(sql.c_str(), {});
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(conn.failed_worth_retry(), c.worth) << std::get<std::string>(result);
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(DbSteps, OpenConnectionsAreBoundedAndWaitersProceed) {
  std::vector<DbConnection> held;
  for (int i = 0; i < kMaxOpenConnections; ++i) {
    auto c = db_connect();
    ASSERT_TRUE(std::holds_alternative<DbConnection>(c)) << std::get<std::string>(c);
    held.push_back(std::move(std::get<DbConnection>(c)));
  }
  std::atomic<bool> connected{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto c = db_connect();
    connected = true;
    return std::holds_alternative<DbConnection>(c);
  });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(connected);
  // A waiter whose deadline comes first gives up instead.
  auto gave_up = db_connect("test", DbClock::now() + 200ms);
  ASSERT_TRUE(std::holds_alternative<std::string>(gave_up));
  EXPECT_EQ(std::get<std::string>(gave_up).rfind("db connect: timeout expired", 0), 0u);
  held.pop_back();  // one slot frees: the waiter gets it rather than a failure
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// URL checks hold at most their share of the slots: past it a check waits while any
// other caller still connects, and a slot a check frees goes to the waiting check.
TEST_F(DbSteps, UrlChecksLeaveOtherCallersTheirSlots) {
  std::vector<DbConnection> checks;
  for (int i = 0; i < kMaxUrlCheckConnections; ++i) {
    auto c = db_connect("check", DbClock::now() + 5s, SlotClass::UrlCheckStep);
    ASSERT_TRUE(std::holds_alternative<DbConnection>(c)) << std::get<std::string>(c);
    checks.push_back(std::move(std::get<DbConnection>(c)));
  }
  auto waiting_check = std::async(std::launch::async, [] {
    return std::holds_alternative<DbConnection>(db_connect("check", DbClock::now() + 10s, SlotClass::UrlCheckStep));
  });
  EXPECT_EQ(waiting_check.wait_for(300ms), std::future_status::timeout);
  testing::internal::CaptureStderr();
  auto over_share = db_connect("check", DbClock::now() + 200ms, SlotClass::UrlCheckStep);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::holds_alternative<std::string>(over_share));
  EXPECT_NE(err.find("brindlewick: failure: database step check: no connection slot: "), std::string::npos) << err;

  auto other = db_connect("stats", DbClock::now() + 5s);
  EXPECT_TRUE(std::holds_alternative<DbConnection>(other));
  checks.pop_back();
  ASSERT_EQ(waiting_check.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting_check.get());
}

// A new check that finds every slot of URL checks taken is refused as busy within
// kCheckBeginWait, with time left for its steps; once slots free, checks begin again.
TEST_F(DbSteps, NewCheckIsRefusedWhenTheSlotsStayTaken) {
  add_domain(name("busy.test"), "news", "0.5");
  std::vector<DbConnection> checks;
  for (int i = 0; i < kMaxUrlCheckConnections; ++i) {
    auto c = db_connect("check", DbClock::now() + 5s, SlotClass::UrlCheckStep);
    ASSERT_TRUE(std::holds_alternative<DbConnection>(c)) << std::get<std::string>(c);
    checks.push_back(std::move(std::get<DbConnection>(c)));
  }
  testing::internal::CaptureStderr();
  DbTimeBudget budget;
  const auto refused = db_lookup_domain(name("busy.test"), budget);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused.busy);
  EXPECT_FALSE(refused.record);
  EXPECT_NE(err.find("brindlewick: failure: database step lookup_domain: no connection slot: "), std::string::npos)
      << err;

  checks.clear();
  const auto found = db_lookup_domain(name("busy.test"), full_budget());
  EXPECT_FALSE(found.busy);
  ASSERT_TRUE(found.record);
  EXPECT_EQ(found.record->category, "news");
}

}  // namespace
}  // namespace brindlewick::db
