/*
 * Runs compute_sync() against fake HTTP servers and checks three things: the pairs returned, the
 * request the server saw and what ended up in the store. The fixture gives each test its own
 * temporary directory and a store path inside it, so tests share no stored data and the absence of
 * that path shows that the store was not touched. Expected hashes are built from the joined text,
 * and a few literal prefixes pin the hash function itself. Tests of the built-in address route the
 * request through a fake proxy.
 */
#include "central-sync/central_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "domain-db/domain_db.h"
#include "memory_budget.h"
#include "row_hash.h"
#include "test_support/fake_http_server.h"

namespace brindlewick {

namespace {

namespace fs = std::filesystem;
using kv_frame::Pairs;

// A pull answer of the central server: one full classification and one with the domain alone.
const char kCentralAnswer[] =
    R"({"classifications":[{"domain":"d","category":"c","policy":"block"},{"domain":"e"}],"total":2})";

class CentralSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "central_sync_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only the path is chosen here and nothing is created at it, which is what lets tests use
    // fs::exists to see whether a sync opened the store.
    settings_.store_path = (fs::path(dir_) / "db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Pairs sync(const kv_frame::Map& map) { return central_sync::compute_sync(map, settings_); }

  // Opens the store afresh for one lookup and lets go of it on return. No other handle may be open
  // at that moment, because std::get would then throw on the error alternative. An absent key
  // gives nullopt.
  std::optional<std::string> stored(const std::string& key) {
    auto opened = domain_store::open(settings_.store_path);
    return std::get<std::optional<std::string>>(std::get<domain_store::Handle>(opened).get(key));
  }

  // Pairs are compared by position, so their order is part of what is checked. A failed ASSERT
  // leaves only this helper, and the calling test carries on.
  static void expect_pairs(const Pairs& got, const std::vector<std::pair<std::string, std::string>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].key, want[i].first) << i;
      EXPECT_EQ(got[i].value, want[i].second) << want[i].first;
    }
  }

  fake_http::NoProxyEnv no_proxy_;
  std::string dir_;
  central_sync::Settings settings_;
};

TEST_F(CentralSyncTest, DefaultsPullFromTheBuiltInAddress) {
  fake_http::Server proxy(fake_http::reply(200, "application/json", R"({"classifications":[]})"));
  // The proxy variable sends the request for the built-in host to the fake server, so the test
  // needs no name resolution. A proxied request carries the absolute URL, which is why the
  // expected target below starts with the scheme.
  fake_http::ScopedEnv env("http_proxy", proxy.base());
  expect_pairs(sync({}), {{"action", "pull"},
                          {"synced", "0"},
                          {"new_classifications", "[]"},
                          {"blake3_hash", row_hash::blake3_hex("pullunknownfallback0")}});
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "http://central.brindlewick.internal/api/v1/sync?action=pull&school_id=unknown&since_ts=0");
}

TEST_F(CentralSyncTest, PushSendsTheRecordToTheBuiltInAddress) {
  fake_http::Server proxy(fake_http::reply(200, "application/json", "{}"));
  // The upper-case spelling of the variable is used here and the lower-case one in the pull test,
  // so both are covered.
  fake_http::ScopedEnv env("HTTP_PROXY", proxy.base());
  expect_pairs(sync({{"action", "push"}}),
               {{"action", "push"},
                {"domain", ""},
                {"pushed", "true"},
                {"blake3_hash", row_hash::blake3_hex("pushunknownsuccess")}});
  // The expected hash above comes from the same library as the code's own. This literal prefix
  // would expose a change in the hash function that both sides share.
  EXPECT_EQ(row_hash::blake3_hex("pushunknownsuccess").substr(0, 8), "f0ad66c3");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "http://central.brindlewick.internal/api/v1/sync");
  // The keys are in sorted order, and discovered_ts is sent as a string, not as a number.
  EXPECT_EQ(seen[0].body, R"({"content_flags":{},"discovered_ts":"0","domain":"","school_id":"unknown"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_FALSE(fs::exists(settings_.store_path)) << "a push never touches the store";
}

TEST_F(CentralSyncTest, PushBodyCarriesTheParsedContentFlags) {
  struct Case {
    std::optional<std::string> flags;
    std::string sent;
  };
  // The flags must be JSON as a whole: "{} x" starts well but is sent as null, while blanks around
  // a value are dropped. Only absent flags give {}.
  const Case cases[] = {
      {R"({"has_games": true, "has_ads":false})", R"({"has_ads":false,"has_games":true})"},
      {"nope", "null"},
      {"", "null"},
      {"{} x", "null"},
      {" [1, 2] ", "[1,2]"},
      {std::nullopt, "{}"},
  };
  fake_http::Server central(fake_http::reply(200, "application/json", "{}"));
  for (const auto& c : cases) {
    kv_frame::Map m{{"action", "push"}, {"central_url", central.url("/api/v1/sync")}, {"domain", "ex.com"},
                    {"school_id", "s1"}, {"discovered_ts", "77"}};
    if (c.flags) m["content_flags"] = *c.flags;
    sync(m);
    // One server takes the requests of all cases, so the current one is the last it has seen.
    EXPECT_EQ(central.requests().back().body,
              R"({"content_flags":)" + c.sent + R"(,"discovered_ts":"77","domain":"ex.com","school_id":"s1"})");
  }
}

TEST_F(CentralSyncTest, PushFailsOnTransportErrorsAndErrorStatuses) {
  // The expected pairs depend on the school alone, since neither the status nor the cause of a
  // failure enters them.
  const auto failed = [](const std::string& school) {
    return std::vector<std::pair<std::string, std::string>>{
        {"action", "push"},
        {"domain", ""},
        {"pushed", "false"},
        {"error", "central_unreachable"},
        {"blake3_hash", row_hash::blake3_hex("push" + school + "fallback")}};
  };
  // Nothing is expected to listen on port 1 of the loopback address, so this stands for a
  // transport error. The ftp address further down stands for a scheme the exchange does not
  // accept.
  expect_pairs(sync({{"action", "push"}, {"central_url", "http://127.0.0.1:1/api/v1/sync"}}), failed("unknown"));
  EXPECT_EQ(row_hash::blake3_hex("pushunknownfallback").substr(0, 8), "1426cf00");
  expect_pairs(sync({{"action", "push"}, {"central_url", "ftp://127.0.0.1/x"}}), failed("unknown"));

  for (int status : {500, 404, 301}) {
    fake_http::Server central(fake_http::reply(status, "text/html", "<p>no</p>"));
    expect_pairs(sync({{"action", "push"}, {"central_url", central.url("/s")}, {"school_id", "s"}}), failed("s"));
  }
  // A 204 has no body and still counts: push looks at the status, not at the content. Index 2 is
  // the "pushed" pair.
  fake_http::Server accepted(fake_http::reply(204, "", ""));
  EXPECT_EQ(sync({{"action", "push"}, {"central_url", accepted.url("/s")}})[2].value, "true");
}

TEST_F(CentralSyncTest, ActionPullExactlyPullsEverythingElsePushes) {
  fake_http::Server central(fake_http::reply(200, "application/json", "{}"));
  struct Case {
    std::optional<std::string> action;
    std::string method;
  };
  // The HTTP method shows which branch ran. The empty action pushes although an absent one pulls,
  // and neither another case nor a leading blank is forgiven.
  const Case cases[] = {{std::nullopt, "GET"}, {"pull", "GET"}, {"PULL", "POST"}, {"", "POST"},
                        {"push", "POST"},      {" pull", "POST"}};
  for (const auto& c : cases) {
    kv_frame::Map m{{"central_url", central.url("/api/v1/sync")}};
    if (c.action) m["action"] = *c.action;
    sync(m);
    EXPECT_EQ(central.requests().back().method, c.method) << c.action.value_or("<absent>");
  }
}

// Both elements are counted and carried in the pairs, but only "d" has all three members, so "e"
// leaves no key in the store.
TEST_F(CentralSyncTest, PullStoresWellFormedClassifications) {
  fake_http::Server central(fake_http::reply(200, "application/json", kCentralAnswer));
  expect_pairs(sync({{"central_url", central.url("/api/v1/sync")}, {"school_id", "s1"}, {"since_ts", "42"}}),
               {{"action", "pull"},
                {"synced", "2"},
                {"new_classifications", R"([{"category":"c","domain":"d","policy":"block"},{"domain":"e"}])"},
                {"blake3_hash", row_hash::blake3_hex("pulls1fallback42")}});
  EXPECT_EQ(central.requests().at(0).target, "/api/v1/sync?action=pull&school_id=s1&since_ts=42");
  EXPECT_EQ(stored("s1:d"), R"({"category":"c","policy":"block"})");
  EXPECT_FALSE(stored("s1:e"));
}

TEST_F(CentralSyncTest, PullReadsOddAnswersWithoutFailing) {
  struct Case {
    std::string body;
    std::string synced, carried;
  };
  // Each body is sent with status 500 and is read all the same. An explicit null or an object is
  // carried as it came but counts 0; a bare list at the top level is not looked into, so it gives
  // "[]". In the last case four elements are counted though none can be stored.
  const Case cases[] = {
      {R"({"classifications":null})", "0", "null"},
      {R"([{"domain":"d","category":"c","policy":"p"}])", "0", "[]"},
      {"<html>500</html>", "0", "[]"},
      {R"({"classifications":{"b":1,"a":2}})", "0", R"({"a":2,"b":1})"},
      {R"({"other":1})", "0", "[]"},
      {R"({"classifications":[1,"x",null,{"domain":"d","category":"c","policy":7}]})", "4",
       R"([1,"x",null,{"category":"c","domain":"d","policy":7}])"},
  };
  for (const auto& c : cases) {
    fake_http::Server central(fake_http::reply(500, "application/json", c.body));
    Pairs out = sync({{"central_url", central.url("/s")}, {"school_id", "s1"}});
    // Four pairs means no "error" pair, so the store could be opened in each case.
    ASSERT_EQ(out.size(), 4u) << c.body;
    EXPECT_EQ(out[1].value, c.synced) << c.body;
    EXPECT_EQ(out[2].value, c.carried) << c.body;
  }
  EXPECT_FALSE(stored("s1:d"));
}

TEST_F(CentralSyncTest, FailedPullTouchesNoStore) {
  const std::string failed_hash = row_hash::blake3_hex("pullfallbackunknown0");
  EXPECT_EQ(failed_hash.substr(0, 8), "9027333f");
  // One address that is no URL, one without a listener and one with a scheme that is not HTTP: all
  // must give the same failed pairs.
  for (const char* url : {"::bad", "http://127.0.0.1:1/s", "file:///etc/hostname"}) {
    expect_pairs(sync({{"central_url", url}}),
                 {{"action", "pull"}, {"synced", "0"}, {"error", "central_unreachable"}, {"blake3_hash", failed_hash}});
  }
  fake_http::Reply slow = fake_http::reply(200, "application/json", kCentralAnswer);
  // The 5 second delay is far beyond the 300 ms set below, while the default of 10 seconds would
  // have let this answer through.
  slow.delay = std::chrono::seconds(5);
  fake_http::Server central(slow);
  settings_.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(sync({{"central_url", central.url("/s")}})[2].value, "central_unreachable");
  // Each pull in this test used the same store path, so this one check covers them all.
  EXPECT_FALSE(fs::exists(settings_.store_path));
}

// An answer whose tree the server cannot afford is a failed pull, not an empty one: the
// caller learns that nothing was synced because of the central server.
TEST_F(CentralSyncTest, AnAnswerBeyondTheMemoryBudgetIsAFailedPull) {
  // The text is "pullfallback", the school "s1" and the default since_ts "0".
  const std::string failed_hash = row_hash::blake3_hex("pullfallbacks10");
  std::string huge = R"({"classifications":[)";
  // Two million empty objects make a body of 6,000,021 bytes. That is under the pull's 16 MiB body
  // limit, so it is the memory budget that refuses the answer and not the download.
  for (int i = 0; i < 2000000; ++i) huge += i == 0 ? "{}" : ",{}";
  huge += "]}";
  // Confirms the premise first: if the tree fitted the budget, the pull would succeed and the test
  // would show nothing.
  ASSERT_GT(memory_budget::tree_bytes(huge), memory_budget::kProcessCapacity);
  fake_http::Server too_large(fake_http::reply(200, "application/json", huge));
  expect_pairs(sync({{"central_url", too_large.url("/s")}, {"school_id", "s1"}}),
               {{"action", "pull"}, {"synced", "0"}, {"error", "central_unreachable"}, {"blake3_hash", failed_hash}});

  // A small answer while the budget is held by others fails the same way, and is read
  // once they are done.
  fake_http::Server central(fake_http::reply(200, "application/json", kCentralAnswer));
  auto& budget = memory_budget::process();
  {
    // Takes exactly what is left of the budget and holds it until the block closes. The same
    // request then fails inside the block and succeeds after it.
    auto others = budget.try_reserve(budget.capacity() - budget.in_use());
    ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(others));
    EXPECT_EQ(sync({{"central_url", central.url("/s")}, {"school_id", "s1"}})[2].value, "central_unreachable");
  }
  EXPECT_EQ(sync({{"central_url", central.url("/s")}, {"school_id", "s1"}})[1].value, "2");
}

// The school is hashed after "fallback" in a failed pull and before it in an answered one. With an
// empty school both texts become "pullfallback5", so the hash alone does not tell the two apart;
// the "error" pair does.
TEST_F(CentralSyncTest, WithAnEmptySchoolAnsweredAndFailedPullsShareTheHash) {
  fake_http::Server central(fake_http::reply(200, "application/json", "{}"));
  Pairs answered = sync({{"central_url", central.url("/s")}, {"school_id", ""}, {"since_ts", "5"}});
  Pairs failed = sync({{"central_url", "http://127.0.0.1:1/"}, {"school_id", ""}, {"since_ts", "5"}});
  EXPECT_EQ(answered.back().value, failed.back().value);
}

TEST_F(CentralSyncTest, QueryValuesArePercentEncoded) {
  fake_http::Server central(fake_http::reply(200, "application/json", "{}"));
  // Left bare, the "&" would begin a second school_id parameter and the "#" would cut off the rest
  // of the query, since_ts included.
  sync({{"central_url", central.url("/api/v1/sync")}, {"school_id", "a b&school_id=x#"}, {"since_ts", "1/2?"}});
  EXPECT_EQ(central.requests().at(0).target,
            "/api/v1/sync?action=pull&school_id=a%20b%26school_id%3Dx%23&since_ts=1%2F2%3F");
}

TEST_F(CentralSyncTest, PulledValuesAreEscapedAndReadableByTheDomainStore) {
  fake_http::Server central(fake_http::reply(
      200, "application/json",
      R"({"classifications":[{"domain":"x.com","category":"a\"b\\","policy":"block"},{"domain":"x.com","category":"games","policy":"allow"},{"domain":"y.com","category":"q\"","policy":"p"}]})"));
  // Three elements are counted although two of them share a domain and so end up under one key.
  EXPECT_EQ(sync({{"central_url", central.url("/s")}, {"school_id", "domain"}})[1].value, "3");
  // A later element for the same domain replaces an earlier one.
  EXPECT_EQ(stored("domain:x.com"), R"({"category":"games","policy":"allow"})");
  EXPECT_EQ(stored("domain:y.com"), R"({"category":"q\"","policy":"p"})");

  // The school "domain" writes where the domain store module looks.
  auto hit = domain_db::compute_db_action({{"domain", "y.com"}}, settings_.store_path);
  ASSERT_TRUE(hit);
  // The escaped quote in the stored text comes back as a plain one, so the two modules agree on
  // the escaping.
  EXPECT_EQ((*hit)[1].value, "q\"");
  EXPECT_EQ((*hit)[2].value, "");  // no confidence in a synced record
  EXPECT_EQ((*hit)[4].value, "true");
  auto later = domain_db::compute_db_action({{"domain", "y.com"}, {"check_ts", "1"}}, settings_.store_path);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)[1].value, "false");
}

TEST_F(CentralSyncTest, PullWhileTheStoreIsHeldReportsIt) {
  fake_http::Server central(fake_http::reply(200, "application/json", kCentralAnswer));
  {
    // While this handle lives, a second open of the same store fails. The pull still returns its
    // count and its list, with the error as the last pair, and the handle is gone before stored()
    // opens the store below.
    auto held = domain_store::open(settings_.store_path);
    ASSERT_TRUE(std::holds_alternative<domain_store::Handle>(held));
    expect_pairs(sync({{"central_url", central.url("/s")}, {"school_id", "s1"}}),
                 {{"action", "pull"},
                  {"synced", "2"},
                  {"new_classifications", R"([{"category":"c","domain":"d","policy":"block"},{"domain":"e"}])"},
                  {"blake3_hash", row_hash::blake3_hex("pulls1fallback0")},
                  {"error", "store_unavailable"}});
  }
  EXPECT_FALSE(stored("s1:d"));
}

TEST_F(CentralSyncTest, ProcessRunsTheFrame) {
  // The batch has a key column and no value column. Unlike a failed exchange, which ends up in the
  // pairs, this comes back as an error of the whole call.
  auto no_value = record_batch::RecordBatch::make(record_batch::make_schema({{"key", record_batch::DataType::Utf8, false}}),
                                        {record_batch::StringBuilder().finish()});
  ASSERT_TRUE(no_value);
  auto r = central_sync::process(*no_value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no value");
}

}  // namespace

}  // namespace brindlewick
