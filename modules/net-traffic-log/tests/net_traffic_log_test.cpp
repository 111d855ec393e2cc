#include "net-traffic-log/net_traffic_log.h"

#include <tuple>

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Text = std::optional<std::string>;

record_batch::RecordBatch traffic(const std::vector<Text>& devices, const std::vector<Text>& urls,
                        const std::vector<uint64_t>& times) {
  return test_fixture::batch({test_fixture::utf8("device_id", devices), test_fixture::utf8("url", urls),
                         test_fixture::uint64("timestamp_ns", times)});
}

const std::vector<std::string> kHistoryFields = {"history_id", "device_id", "url", "timestamp_ns",
                                                 "blocked", "category", "blake3_hash"};

TEST(NetTrafficLog, ColumnErrorsInOrder) {
  test_fixture::expect_column_errors(net_traffic_log::process, traffic({"d"}, {"u"}, {1}));
}

TEST(NetTrafficLog, NoRowsGiveAnEmptyHistoryBatch) {
  auto out = net_traffic_log::process(traffic({}, {}, {}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->num_rows(), 0u);
  // HistoryEntry: names, types and nullability in order.
  using record_batch::DataType;
  const std::vector<std::tuple<std::string, DataType, bool>> expected = {
      {"history_id", DataType::Utf8, false}, {"device_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},        {"timestamp_ns", DataType::UInt64, false},
      {"blocked", DataType::Boolean, false}, {"category", DataType::Utf8, true},
      {"blake3_hash", DataType::Utf8, false}};
  std::vector<std::tuple<std::string, DataType, bool>> fields;
  for (const auto& f : out->schema().fields) fields.emplace_back(f.name, f.type, f.nullable);
  EXPECT_EQ(fields, expected);
}

TEST(NetTrafficLog, KnownDigests) {
  auto out = net_traffic_log::process(traffic({"dev1"}, {"http://a.com"}, {5}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->num_rows(), 1u);
  // b3sum of "dev1http://a.com5", then of that id followed by "dev1http://a.com5false".
  EXPECT_EQ(text(*out, "history_id", 0), "44ef21a8f41f2a1626487b2ae97510eb20904584cf6389349f3a9571cf3691c2");
  EXPECT_EQ(text(*out, "blake3_hash", 0), "10f9ddd6ecd50f4fe0a1be700fdcec76e6c29c32aaaf9409b1137d1d2f2e6d09");
  EXPECT_EQ(text(*out, "device_id", 0), "dev1");
  EXPECT_EQ(text(*out, "url", 0), "http://a.com");
  EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", 0), 5u);
}

TEST(NetTrafficLog, RowsAreCopiedNeverBlockedAndWithoutCategory) {
  // Extra columns (a whole UrlRequest-like row) are ignored.
  auto in = test_fixture::batch({test_fixture::utf8("request_id", {"r1", "r2", "r3"}),
                            test_fixture::utf8("device_id", {"a", "b", std::nullopt}),
                            test_fixture::utf8("url", {"http://x/", "", std::nullopt}),
                            test_fixture::utf8("category", {"gambling", "news", "adult"}),
                            test_fixture::uint64("timestamp_ns", {1, 0, 18446744073709551615u})});
  auto out = net_traffic_log::process(in);
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->num_rows(), 3u);
  EXPECT_EQ(test_fixture::field_names(*out), kHistoryFields);
  const auto* blocked = out->column_by_name("blocked")->as<record_batch::BooleanColumn>();
  const struct {
    std::string device, url, ts;
  } expected[] = {{"a", "http://x/", "1"}, {"b", "", "0"}, {"", "", "18446744073709551615"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& e = expected[i];
    EXPECT_EQ(blocked->get(i), false);
    EXPECT_EQ(text(*out, "category", i), std::nullopt);
    EXPECT_EQ(text(*out, "device_id", i), e.device);  // a null cell reads as the text beneath it
    EXPECT_EQ(text(*out, "url", i), e.url);
    const std::string id = row_hash::blake3_hex(e.device + e.url + e.ts);
    EXPECT_EQ(text(*out, "history_id", i), id);
    EXPECT_EQ(text(*out, "blake3_hash", i), row_hash::blake3_hex(id + e.device + e.url + e.ts + "false"));
  }
}

TEST(NetTrafficLog, FieldsJoinedWithoutSeparatorCollide) {
  // Same device, URL and time: same id and hash. ("ab", "c") and ("a", "bc") also share
  // both, because the fields are concatenated as they are.
  auto out = net_traffic_log::process(traffic({"ab", "ab", "a"}, {"c", "c", "bc"}, {1, 1, 1}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  // b3sum of "abc1".
  const std::string id = "95129ae07a662c929dde97ec7bee733e370e73a9a6155f1c583dff23c2abe4f6";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(text(*out, "history_id", i), id) << i;
    EXPECT_EQ(text(*out, "blake3_hash", i), text(*out, "blake3_hash", 0)) << i;
  }
  EXPECT_EQ(text(*out, "device_id", 2), "a");
}

TEST(NetTrafficLog, NullCellsReadAsTheValueBeneath) {
  // No input column is read with its null flags.
  auto out = net_traffic_log::process(test_fixture::batch({test_fixture::utf8_null_over("device_id", {"dev1"}, {0}),
                                                      test_fixture::utf8_null_over("url", {"http://a.com"}, {0}),
                                                      test_fixture::uint64_null_over("timestamp_ns", {5}, {0})}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "device_id", 0), "dev1");
  EXPECT_EQ(text(*out, "url", 0), "http://a.com");
  EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", 0), 5u);
  EXPECT_EQ(text(*out, "blake3_hash", 0), "10f9ddd6ecd50f4fe0a1be700fdcec76e6c29c32aaaf9409b1137d1d2f2e6d09");
}

}  // namespace

}  // namespace brindlewick
