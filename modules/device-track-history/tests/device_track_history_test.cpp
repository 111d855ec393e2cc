/*
 * Builds decision rows, runs them through the module and checks the derived cells: the device cut
 * from the request identifier, the short history identifier and the blocked flag. Each test varies
 * one input column and holds the others still, so a changed cell or hash points to one rule.
 * Hashes are checked against text joined here or against fixed digests, and one digest is reused
 * by three tests whose inputs must come out the same. The null cases separate the category, which
 * stays null, from the columns read through their null flags.
 */
#include "device-track-history/device_track_history.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Text = std::optional<std::string>;

// The time is not optional, so this helper cannot make a null timestamp; the test of null flags
// builds its batch by hand.
struct Row {
  Text request_id, url, decision, category;
  uint64_t ts;
};

// Turns rows into columns by pushing one entry to every vector per row, which keeps all five the
// same length.
record_batch::RecordBatch decisions(const std::vector<Row>& rows) {
  std::vector<Text> rid, url, decision, category;
  std::vector<uint64_t> ts;
  for (const auto& r : rows) {
    rid.push_back(r.request_id);
    url.push_back(r.url);
    decision.push_back(r.decision);
    category.push_back(r.category);
    ts.push_back(r.ts);
  }
  return test_fixture::batch({test_fixture::utf8("request_id", rid), test_fixture::utf8("url", url),
                         test_fixture::utf8("decision", decision), test_fixture::utf8("category", category),
                         test_fixture::uint64("timestamp_ns", ts)});
}

TEST(DeviceTrackHistory, ColumnErrorsInOrder) {
  // Includes "no category" when every other column is present.
  test_fixture::expect_column_errors(device_track_history::process, decisions({{"r", "u", "block", "c", 1}}));
}

TEST(DeviceTrackHistory, NoRowsGiveAnEmptyHistoryBatch) {
  // The output schema must not depend on there being a row to write.
  auto out = device_track_history::process(decisions({}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->num_rows(), 0u);
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"history_id", "device_id", "url", "timestamp_ns", "blocked", "category",
                                      "blake3_hash"}));
}

TEST(DeviceTrackHistory, DeviceIsTheRequestIdBeforeItsFirstHyphen) {
  // Only the first hyphen counts, so "a-b-c" gives "a". Without a hyphen the search finds nothing
  // and the whole text is the device, while a leading hyphen leaves an empty device, which is not
  // an error.
  const struct {
    Text request_id;
    std::string device;
  } cases[] = {
      {"a-b-c", "a"},       {"dev7-req-9", "dev7"}, {"req_1f3a9c0d", "req_1f3a9c0d"},
      {"-x", ""},           {"", ""},               {"x-", "x"},
      {std::nullopt, ""},  // a null cell reads as the text beneath it
  };
  std::vector<Row> rows;
  for (const auto& c : cases) rows.push_back({c.request_id, "u", "allow", std::nullopt, 1});
  auto out = device_track_history::process(decisions(rows));
  ASSERT_TRUE(out.ok()) << out.error().text;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(text(*out, "device_id", i), cases[i].device) << cases[i].request_id.value_or("(null)");
}

TEST(DeviceTrackHistory, HistoryIdIsTheTimeModuloOneThousand) {
  // The remainder is written without padding: 1000 gives "h0" and 5 gives "h5". The times 5 and
  // 2005 share an identifier on purpose, as it is not unique.
  const struct {
    uint64_t ts;
    std::string id;
  } cases[] = {{0, "h0"}, {1000, "h0"}, {999, "h999"}, {1234567, "h567"}, {5, "h5"}, {2005, "h5"},
               {18446744073709551615u, "h615"}};
  std::vector<Row> rows;
  for (const auto& c : cases) rows.push_back({"r", "u", "allow", std::nullopt, c.ts});
  auto out = device_track_history::process(decisions(rows));
  ASSERT_TRUE(out.ok()) << out.error().text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(text(*out, "history_id", i), cases[i].id) << cases[i].ts;
    // The column keeps the full time, which is what tells rows with the same identifier apart.
    EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", i), cases[i].ts);
  }
}

TEST(DeviceTrackHistory, OnlyTheExactWordBlockBlocks) {
  // No trimming and no case folding takes place; each near miss, like an unknown word or a null,
  // means not blocked.
  const struct {
    Text decision;
    bool blocked;
  } cases[] = {{"block", true},     {"Block", false},  {"BLOCK", false}, {"blocked", false},
               {" block", false},   {"block ", false}, {"allow", false}, {"unknown", false},
               {std::nullopt, false}};
  std::vector<Row> rows;
  for (const auto& c : cases) rows.push_back({"r", "u", c.decision, std::nullopt, 1});
  auto out = device_track_history::process(decisions(rows));
  ASSERT_TRUE(out.ok()) << out.error().text;
  const auto* blocked = out->column_by_name("blocked")->as<record_batch::BooleanColumn>();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const bool b = cases[i].blocked;
    EXPECT_EQ(blocked->get(i), b) << cases[i].decision.value_or("(null)");
    // The flag enters the hash as the word true or false. "h1" comes from time 1, and the text
    // ends in a bar because the category is null.
    EXPECT_EQ(text(*out, "blake3_hash", i),
              row_hash::blake3_hex(std::string("h1|r|u|1|") + (b ? "true" : "false") + "|"));
  }
}

TEST(DeviceTrackHistory, CategoryKeepsItsNullAndHashesAsEmpty) {
  // The first two rows differ only in null against "", so their columns must differ while their
  // hashes agree. The third changes every field, and its time of 1000 brings the identifier back
  // to "h0".
  auto out = device_track_history::process(decisions({{"dev1-x", "u", "block", std::nullopt, 1234567},
                                                       {"dev1-x", "u", "block", "", 1234567},
                                                       {"a-1", "http://x", "allow", "news", 1000}}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "category", 0), std::nullopt);
  EXPECT_EQ(text(*out, "category", 1), "");
  EXPECT_EQ(text(*out, "category", 2), "news");
  // b3sum of "h567|dev1|u|1234567|true|": the null category and the empty one hash alike.
  EXPECT_EQ(text(*out, "blake3_hash", 0), "b56d8efaccc2ca990d426bdae975c3729205123d8639148fe9f5ef1cc093d5c8");
  EXPECT_EQ(text(*out, "blake3_hash", 1), text(*out, "blake3_hash", 0));
  // b3sum of "h0|a|http://x|1000|false|news".
  EXPECT_EQ(text(*out, "blake3_hash", 2), "4ea4da94348e1e5932fe19ba4a676d3378321bfcc0c3a8aaffe2532bbebe3f70");
  EXPECT_EQ(text(*out, "url", 2), "http://x");
}

TEST(DeviceTrackHistory, ABlockDecisionBatchIsAValidInput) {
  // tier, reason and blake3_hash are ignored; the column order does not matter.
  auto in = test_fixture::batch({test_fixture::utf8("reason", {"r"}), test_fixture::utf8("tier", {"llm"}),
                            test_fixture::uint64("timestamp_ns", {1234567}), test_fixture::utf8("category", {std::nullopt}),
                            test_fixture::utf8("decision", {"block"}), test_fixture::utf8("url", {"u"}),
                            test_fixture::utf8("request_id", {"dev1-x"}), test_fixture::utf8("blake3_hash", {"zz"})});
  auto out = device_track_history::process(in);
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "blake3_hash", 0), "b56d8efaccc2ca990d426bdae975c3729205123d8639148fe9f5ef1cc093d5c8");
}

TEST(DeviceTrackHistory, OnlyTheCategoryIsReadWithItsNullFlag) {
  // Every cell is null with a usable value beneath it. The digest matches the unflagged rows above
  // only if four flags are ignored and the category's is kept; reading "gambling" would put it at
  // the end of the hash text.
  auto in = test_fixture::batch({test_fixture::utf8_null_over("request_id", {"dev1-x"}, {0}),
                            test_fixture::utf8_null_over("url", {"u"}, {0}),
                            test_fixture::utf8_null_over("decision", {"block"}, {0}),
                            test_fixture::utf8_null_over("category", {"gambling"}, {0}),
                            test_fixture::uint64_null_over("timestamp_ns", {1234567}, {0})});
  auto out = device_track_history::process(in);
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "device_id", 0), "dev1");
  EXPECT_EQ(text(*out, "url", 0), "u");
  EXPECT_EQ(out->column_by_name("blocked")->as<record_batch::BooleanColumn>()->get(0), true);
  EXPECT_EQ(text(*out, "history_id", 0), "h567");
  EXPECT_EQ(text(*out, "category", 0), std::nullopt);  // the text beneath a null category is not used
  // b3sum of "h567|dev1|u|1234567|true|".
  EXPECT_EQ(text(*out, "blake3_hash", 0), "b56d8efaccc2ca990d426bdae975c3729205123d8639148fe9f5ef1cc093d5c8");
}

}  // namespace

}  // namespace brindlewick
