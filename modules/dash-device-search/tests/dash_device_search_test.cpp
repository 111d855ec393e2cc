/*
 * Checks the built-in history cell by cell, then which identifiers select it, and the schema with
 * and without rows. search() runs the module on key/value rows and hands the batch to the tests.
 * Digests are checked in two ways: every row against a pre-image rebuilt from the expected values
 * and the URL cell, and two rows against fixed hex texts that do not depend on row_hash.
 */
#include "dash-device-search/dash_device_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An error result is recorded as a failure and replaced by a default batch, so the caller still
// has a value to work with.
record_batch::RecordBatch search(const Rows& rows) {
  auto out = dash_device_search::process(test_fixture::key_values(rows));
  EXPECT_TRUE(out);
  return out ? *out : record_batch::RecordBatch();
}

TEST(DashDeviceSearch, SampleHistoryOfDevice001) {
  const auto out = search({{"device_id", "device-001"}});
  // Fatal on a mismatch, because the loop below reads cells 0 to 4 by index.
  ASSERT_EQ(out.num_rows(), 5u);
  const auto* blocked = out.column_by_name("blocked")->as<record_batch::BooleanColumn>();
  struct Entry { const char* id; uint64_t ts; bool blocked; std::optional<std::string> category; const char* path; };
  const Entry expected[] = {
      {"hist-001", 1700000001000, true, "pornography", "/watch"},
      {"hist-002", 1700000002000, true, "social_media", "/home"},
      {"hist-003", 1700000003000, false, std::nullopt, "/repo"},
      {"hist-004", 1700000004000, true, "streaming_media", "/browse"},
      {"hist-005", 1700000005000, false, std::nullopt, "/wiki"},
  };
  for (size_t i = 0; i < 5; ++i) {
    const Entry& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(text(out, "history_id", i), e.id);
    EXPECT_EQ(text(out, "device_id", i), "device-001");
    const std::string url = *text(out, "url", i);
    // With position 0, rfind() can match at the very start only, which makes this a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.substr(url.find('/', 8)), e.path);
    EXPECT_EQ(test_fixture::unsigned64(out, "timestamp_ns", i), e.ts);
    EXPECT_EQ(blocked->value(i), e.blocked);
    EXPECT_EQ(text(out, "category", i), e.category);  // null, not the empty text
    // history_id + device_id + url + time stamp, no separator; blocked and category stay out.
    EXPECT_EQ(text(out, "blake3_hash", i), row_hash::blake3_hex(std::string(e.id) + "device-001" + url +
                                                                std::to_string(e.ts)));
  }
  // b3sum of the pre-images of hist-001 and hist-003.
  EXPECT_EQ(text(out, "blake3_hash", 0), "a9368c7582d56144ebb2020f1291824f24e35db23be0778f52a6105038422ec7");
  EXPECT_EQ(text(out, "blake3_hash", 2), "d0aa3d17093be077e204eec1090042a4650884f8b42dc8c9311578641bf67f86");
}

TEST(DashDeviceSearch, WhichIdentifierFindsTheHistory) {
  struct Case { const char* name; Rows rows; size_t count; };
  // The whole value has to match, without trimming or case folding, and the last "device_id" row
  // decides: "device-001" followed by "x" compares only "x" and gives 0 rows. A row with another
  // key after the match does not disturb it.
  const std::vector<Case> cases = {
      {"exact", {{"device_id", "device-001"}}, 5},
      {"upper case", {{"device_id", "DEVICE-001"}}, 0},
      {"leading blank", {{"device_id", " device-001"}}, 0},
      {"trailing blank", {{"device_id", "device-001 "}}, 0},
      {"longer", {{"device_id", "device-0010"}}, 0},
      {"empty", {{"device_id", ""}}, 0},
      {"null value", {{"device_id", std::nullopt}}, 0},
      {"no rows", {}, 0},
      {"no device_id row", {{"device", "device-001"}, {"Device_id", "device-001"}}, 0},
      {"later row wins over the sample device", {{"device_id", "device-001"}, {"device_id", "x"}}, 0},
      {"later sample device wins", {{"device_id", "x"}, {"device_id", "device-001"}, {"other", "y"}}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.rows).num_rows(), c.count) << c.name;
}

TEST(DashDeviceSearch, HistoryEntryShapeAlsoWhenEmpty) {
  // One identifier with history and one without, so that the empty batch has to show the same
  // names and null flags.
  for (const char* device : {"device-001", "nobody"}) {
    const auto out = search({{"device_id", device}});
    EXPECT_EQ(test_fixture::field_names(out), (std::vector<std::string>{"history_id", "device_id", "url", "timestamp_ns",
                                                                    "blocked", "category", "blake3_hash"}));
    for (const auto& f : out.schema().fields) EXPECT_EQ(f.nullable, f.name == "category") << f.name;
  }
}

TEST(DashDeviceSearch, ColumnErrors) {
  test_fixture::expect_column_errors(dash_device_search::process, test_fixture::key_values({{"device_id", "device-001"}}));
}

}  // namespace

}  // namespace brindlewick
