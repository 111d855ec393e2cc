/*
 * Tests the real-time decision for URLs that have no classification yet. The requests helper turns
 * a list of URLs into an input batch. The tests check how a URL is reduced to a host and looked
 * up, compare the row hash with fixed digests, hold the results against those of blocklist_lookup
 * on the same batch, and cover the output columns and the column errors.
 */
#include "decide-realtime-unknown/decide_realtime_unknown.h"

#include <gtest/gtest.h>

#include "blocklist-lookup/blocklist_lookup.h"
#include "fixtures/batch_fixture.h"

namespace brindlewick {

namespace {

using test_fixture::text;

// Identifiers and times count up with the row (r0 with 1000, r1 with 1001), so a result that
// landed in the wrong row would be noticed.
record_batch::RecordBatch requests(const std::vector<std::optional<std::string>>& urls) {
  std::vector<std::optional<std::string>> ids;
  std::vector<uint64_t> ts;
  for (size_t i = 0; i < urls.size(); ++i) {
    ids.push_back("r" + std::to_string(i));
    ts.push_back(1000 + i);
  }
  return test_fixture::batch({test_fixture::utf8("request_id", ids), test_fixture::utf8("url", urls),
                         test_fixture::uint64("timestamp_ns", ts)});
}

TEST(DecideRealtime, HitsAndMisses) {
  struct Case {
    std::string url;
    std::optional<std::string> category;  // nullopt: a miss
  };
  const std::vector<Case> cases = {
      {" HTTPS://WWW.BET365.COM:8080/x ", "gambling"},
      {"bet365.com/path", "gambling"},
      {"a.b.mail.yahoo.com", "web_mail"},
      {"\xE2\x80\x83reddit.com\t", "social_networking"},  // Unicode white space around
      // Hosts end at "?", "#" and "\", user information is dropped and one trailing dot
      // is removed, so none of these walks past the table.
      {"bet365.com.", "gambling"},
      {"bet365.com?q=1", "gambling"},
      {"bet365.com#frag", "gambling"},
      {"https://bet365.com\\evil.example/", "gambling"},
      {"http://user:pw@bet365.com/", "gambling"},
      {"http://a@b@bet365.com:81/", "gambling"},
      {"", std::nullopt},
      {"example.org/x", std::nullopt},
      {"notbet365.com", std::nullopt},
      {"yahoo.com", std::nullopt},
      {"bet365.com..", std::nullopt},
      {"http://bet365.com@example.org/", std::nullopt},
  };
  std::vector<std::optional<std::string>> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  auto out = decide_realtime_unknown::process(requests(urls));
  ASSERT_TRUE(out);
  // The count is asserted first, since the loop reads one output row per case.
  ASSERT_EQ(out->num_rows(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Adds the URL to each failure message from this pass of the loop, so the checks below need no
    // label of their own.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(text(*out, "url", i), c.url);  // copied untrimmed
    EXPECT_EQ(text(*out, "request_id", i), "r" + std::to_string(i));
    EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", i), 1000 + i);
    // Compared as optionals, so a miss must leave the category null rather than empty.
    EXPECT_EQ(text(*out, "category", i), c.category);
    if (c.category) {
      EXPECT_EQ(text(*out, "decision", i), "block");
      EXPECT_EQ(text(*out, "tier", i), "blocklist");
      EXPECT_EQ(text(*out, "reason", i), "domain_in_blocklist");
    } else {
      EXPECT_EQ(text(*out, "decision", i), "allow");
      EXPECT_EQ(text(*out, "tier", i), "pending");
      EXPECT_EQ(text(*out, "reason", i), "unknown_url_pending_classification");
    }
  }
}

TEST(DecideRealtime, RowHash) {
  // Both rows share identifier and time, so the digests differ by URL, decision and category. The
  // first row is a miss and adds no category to its text; the second is a hit and adds "gambling".
  auto batch = test_fixture::batch({test_fixture::utf8("request_id", {"r1", "r1"}),
                               test_fixture::utf8("url", {"x", "https://www.bet365.com/x"}),
                               test_fixture::uint64("timestamp_ns", {1000, 1000})});
  auto out = decide_realtime_unknown::process(batch);
  ASSERT_TRUE(out);
  // b3sum of "r1xallow1000" and "r1https://www.bet365.com/xblockgambling1000".
  EXPECT_EQ(text(*out, "blake3_hash", 0),
            "06cf69f70b175a32632dd0370c13ad2170c8c017e06836f37355d0bbe59de2e2");
  EXPECT_EQ(text(*out, "blake3_hash", 1),
            "e027ecf6316fbd62ebc97f49aa0201a124a56ab55463b5115548be38f80cf04e");
}

// Feeds one batch to both modules. The hashes can agree although the reasons differ, because the
// hashed text holds identifier, URL, decision, category and time, but neither tier nor reason.
TEST(DecideRealtime, AgreesWithBuiltinLookupExceptTierAndReason) {
  // Hits and misses are mixed, among them an empty URL, so both branches are compared.
  auto batch = requests({"x", "", "https://www.bet365.com/x", "mail.yahoo.com", "example.org"});
  auto ours = decide_realtime_unknown::process(batch);
  auto theirs = blocklist_lookup::process(batch);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(test_fixture::field_names(*ours), test_fixture::field_names(*theirs));
  for (size_t i = 0; i < batch.num_rows(); ++i) {
    // The tier is left out of this list, as the two modules need not agree on it.
    for (auto col : {"request_id", "url", "decision", "category", "blake3_hash"})
      EXPECT_EQ(text(*ours, col, i), text(*theirs, col, i)) << col << " row " << i;
    EXPECT_EQ(test_fixture::unsigned64(*ours, "timestamp_ns", i),
              test_fixture::unsigned64(*theirs, "timestamp_ns", i));
    // The reasons have to differ on hits as well as on misses, so a row tells which of the two
    // modules decided it.
    EXPECT_NE(text(*ours, "reason", i), text(*theirs, "reason", i));
  }
}

TEST(DecideRealtime, OutputShape) {
  // An empty input must still give the full set of output columns in their fixed order.
  auto out = decide_realtime_unknown::process(requests({}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_rows(), 0u);
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"request_id", "url", "decision", "category", "tier", "reason",
                                      "timestamp_ns", "blake3_hash"}));
  // Extra columns and another order are fine.
  auto shuffled = test_fixture::batch({test_fixture::uint64("timestamp_ns", {5}), test_fixture::utf8("sni", {"s"}),
                                  test_fixture::utf8("url", {"twitch.tv"}), test_fixture::utf8("request_id", {"q"})});
  // The time stands first here and an unused column lies in between, so the lookup has to go by
  // name and not by position.
  auto out2 = decide_realtime_unknown::process(shuffled);
  ASSERT_TRUE(out2);
  EXPECT_EQ(text(*out2, "category", 0), "streaming_media");
}

TEST(DecideRealtime, ColumnErrors) {
  struct Case { const char* name; record_batch::RecordBatch batch; const char* error; };
  // Columns are checked in the order request_id, url, timestamp_ns, and the first problem is the
  // one reported: "id large" also lacks the other two, yet the error is about the identifier.
  // Related types are not converted: LargeUtf8 and Binary do not pass as Utf8, nor Int64 as
  // UInt64, even for a value of 1.
  const Case cases[] = {
      {"nothing", test_fixture::batch({}), "no request_id"},
      {"id large", test_fixture::batch({test_fixture::utf8("request_id", {"a"}, record_batch::DataType::LargeUtf8)}),
       "request_id not Utf8"},
      {"no url", test_fixture::batch({test_fixture::utf8("request_id", {"a"}), test_fixture::uint64("timestamp_ns", {1})}),
       "no url"},
      {"url binary",
       test_fixture::batch({test_fixture::utf8("request_id", {"a"}), test_fixture::utf8("url", {"u"}, record_batch::DataType::Binary)}),
       "url not Utf8"},
      {"no ts", test_fixture::batch({test_fixture::utf8("request_id", {"a"}), test_fixture::utf8("url", {"u"})}),
       "no timestamp_ns"},
      {"ts signed",
       test_fixture::batch({test_fixture::utf8("request_id", {"a"}), test_fixture::utf8("url", {"u"}),
                       test_fixture::int64("timestamp_ns", {1})}),
       "timestamp_ns not UInt64"},
  };
  // ASSERT_FALSE comes first because the error may be read only when there is no batch.
  for (const auto& c : cases) {
    auto r = decide_realtime_unknown::process(c.batch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

}  // namespace

}  // namespace brindlewick
