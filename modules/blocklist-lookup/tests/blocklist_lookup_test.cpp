/*
 * Runs batches of URL requests through the lookup and reads the decision rows back, covering host
 * matching, the row hash, the empty batch and the required columns. Where url_batch builds the
 * input, rows differ in their URL alone, so any difference in the decisions comes from it. The
 * column checks put their batches together by hand.
 */
#include "blocklist-lookup/blocklist_lookup.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"

namespace brindlewick {

namespace {

using test_fixture::text;

// Every row gets the id "r1" and the timestamp 1000, and the expected hashes below depend on both.
// An empty list still gives all four columns, with no rows.
record_batch::RecordBatch url_batch(const std::vector<std::optional<std::string>>& urls) {
  std::vector<std::optional<std::string>> ids(urls.size(), "r1");
  return test_fixture::batch({test_fixture::utf8("request_id", ids), test_fixture::utf8("device_id", ids),
                         test_fixture::utf8("url", urls),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(urls.size(), 1000))});
}

struct LookupCase {
  std::string url;
  std::optional<std::string> category;  // nullopt: allow
};

// Matching works on whole labels of the host: "a.mail.yahoo.com" is blocked through its parent
// "mail.yahoo.com", but "xbet365.com" passes although it ends in a listed name. A listed name
// inside the query does not count, and an empty URL is allowed rather than refused.
TEST(BlocklistLookup, DecisionsFollowTheHost) {
  const LookupCase cases[] = {
      {"HTTP://WWW.BET365.COM:8080/p", "gambling"},
      {"bet365.com/p", "gambling"},
      {"  bet365.com  ", "gambling"},
      {"xbet365.com", std::nullopt},
      {"", std::nullopt},
      // Crafted URLs that must not walk past the list.
      {"bet365.com.", "gambling"},
      {"bet365.com?q", "gambling"},
      {"bet365.com#f", "gambling"},
      {"http://u:p@bet365.com/", "gambling"},
      {"http://bet365.com\\p", "gambling"},
      {"http://example.org/?next=bet365.com", std::nullopt},
      // The web-mail entry has three labels: its bare site domain is not listed.
      {"https://yahoo.com/", std::nullopt},
      {"https://mail.yahoo.com/inbox", "web_mail"},
      {"a.mail.yahoo.com", "web_mail"},
      {"https://www.reddit.com/r/x", "social_networking"},
  };
  std::vector<std::optional<std::string>> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  auto out = blocklist_lookup::process(url_batch(urls));
  ASSERT_TRUE(out.ok()) << out.error().text;
  // The loop pairs cases and output rows by index, so a wrong row count has to stop the test here.
  ASSERT_EQ(out->num_rows(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(text(*out, "url", i), c.url) << "url copied untrimmed";
    EXPECT_EQ(text(*out, "decision", i), c.category ? "block" : "allow") << c.url;
    // Both sides are optional, so an allowed URL must have a null category and not an empty text.
    EXPECT_EQ(text(*out, "category", i), c.category) << c.url;
    EXPECT_EQ(text(*out, "tier", i), "blocklist");
    EXPECT_EQ(text(*out, "reason", i), c.category ? "domain in blocklist" : "not in blocklist") << c.url;
    EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", i), 1000u);
  }
}

// The hash joins request id, URL, decision, category and timestamp without separators. For the
// allowed "x" the null category adds nothing, which gives "r1xallow1000"; tier and reason are left
// out of it.
TEST(BlocklistLookup, OutputShapeAndRowHash) {
  auto out = blocklist_lookup::process(url_batch({"x", "bet365.com"}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"request_id", "url", "decision", "category", "tier", "reason",
                                      "timestamp_ns", "blake3_hash"}));
  // b3("r1xallow1000") and b3("r1bet365.comblockgambling1000")
  EXPECT_EQ(text(*out, "blake3_hash", 0), "06cf69f70b175a32632dd0370c13ad2170c8c017e06836f37355d0bbe59de2e2");
  EXPECT_EQ(text(*out, "blake3_hash", 1), "063ee3c5cf63141c0d985f12985c4718656a56dceb1243196b3481c7e6438039");
}

// A batch with columns but no rows is a success with the full output layout, unlike the batch
// without columns in ColumnChecks, which is an error.
TEST(BlocklistLookup, EmptyBatchKeepsTheSchema) {
  auto out = blocklist_lookup::process(url_batch({}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->num_rows(), 0u);
  EXPECT_EQ(out->num_columns(), 8u);
}

// Each bad batch lacks a column or has one of the wrong type. With no columns at all the error
// names request_id, so that column is checked first. None of the batches has a device_id, not even
// the one that succeeds, so the lookup does not need it.
TEST(BlocklistLookup, ColumnChecks) {
  using test_fixture::batch;
  const auto ts = test_fixture::uint64("timestamp_ns", {1});
  const auto url = test_fixture::utf8("url", {"x"});
  const auto rid = test_fixture::utf8("request_id", {"r"});
  struct Case {
    record_batch::RecordBatch input;
    std::string error;
  } cases[] = {
      {record_batch::RecordBatch(), "no request_id"},
      {batch({url, ts}), "no request_id"},
      {batch({test_fixture::utf8("request_id", {"r"}, record_batch::DataType::LargeUtf8), url, ts}), "request_id not Utf8"},
      {batch({rid, ts}), "no url"},
      {batch({rid, test_fixture::uint64("url", {5}), ts}), "url not Utf8"},
      {batch({rid, url}), "no timestamp_ns"},
      {batch({rid, url, test_fixture::int64("timestamp_ns", {1})}), "timestamp_ns not UInt64"},
  };
  for (auto& c : cases) {
    auto out = blocklist_lookup::process(c.input);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().text, c.error);
  }
  // Only the three columns, in another order, are enough.
  auto out = blocklist_lookup::process(batch({ts, url, rid}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "decision", 0), "allow");
}

}  // namespace

}  // namespace brindlewick
