/*
 * Tests the resolver detector through process, from fixture packets to finished event rows, so
 * identifier parsing and address matching are seen as a caller sees them. The id and detection
 * tables send one packet per case, the digest test compares whole rows, and the last tests cover
 * column errors and an empty batch.
 */
#include "circumvent-doh-block/circumvent_doh_block.h"

#include <gtest/gtest.h>

#include "fixtures/packet_fixture.h"
#include "shapes.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::EventRow;
using test_fixture::Packet;

// The columns process looks up, in the same order; the error test builds its valid batch from
// these alone.
const std::vector<std::string> kChecked = {"packet_id", "src_ip", "dst_ip", "dst_port", "timestamp_ns"};

record_batch::RecordBatch run(const std::vector<Packet>& packets) {
  auto out = circumvent_doh_block::process(test_fixture::packets(packets));
  EXPECT_TRUE(out.ok()) << out.error().text;
  // A failed call is recorded above and gives an empty batch, so a result without a value is not
  // dereferenced.
  return out.ok() ? *out : record_batch::RecordBatch();
}

TEST(CircumventDohBlock, EventIdNumber) {
  // The prefix is stripped repeatedly before parsing, so "pkt-pkt-7" gives 7, but "pkt-+pkt-3"
  // leaves "+pkt-3", which is no number and gives 0. 4294967295 is the largest value kept; one
  // more falls back to 0.
  const std::pair<std::string, std::string> cases[] = {
      {"pkt-42", "e42"},  {"pkt-0042", "e42"},      {"pkt-pkt-7", "e7"},       {"pkt-", "e0"},
      {"42", "e42"},      {"PKT-42", "e0"},         {"pkt-+9", "e9"},          {"pkt-4294967296", "e0"},
      {"", "e0"},         {"4294967295", "e4294967295"}, {"+", "e0"},         {"++1", "e0"},
      {"-1", "e0"},       {" 1", "e0"},             {"1 ", "e0"},              {"pkt-+pkt-3", "e0"},
      {"000", "e0"},      {"99999999999999999999", "e0"},
  };
  for (const auto& [id, event_id] : cases) {
    auto out = run({{.packet_id = id}});
    EXPECT_EQ(test_fixture::text(out, "event_id", 0), event_id) << id;
  }
}

TEST(CircumventDohBlock, Detection) {
  struct Case {
    std::string dst_ip;
    uint16_t port;
    bool detected;
  };
  // Address text is compared whole and unparsed: a space, a "/32" or padded zeros defeat the
  // match, and a listed resolver on port 53 or 853 is not reported.
  const Case cases[] = {
      {"1.1.1.1", 443, true},       {"9.9.9.9", 443, true},   {"94.140.15.15", 443, true},
      {"1.1.1.1", 53, false},       {"1.1.1.1", 853, false},  {"1.1.1.2", 443, false},
      {"1.1.1.1 ", 443, false},     {" 1.1.1.1", 443, false}, {"001.001.001.001", 443, false},
      {"8.8.8.8/32", 443, false},   {"", 443, false},
  };
  for (const auto& c : cases) {
    auto out = run({{.dst_ip = c.dst_ip, .dst_port = c.port}});
    EXPECT_EQ(test_fixture::event_row(out, 0).blocked, c.detected) << c.dst_ip << ":" << c.port;
  }
}

TEST(CircumventDohBlock, RowsAndDigests) {
  // Both rows have the same addresses, so the port alone decides: the second gets null addresses,
  // and its digest text leaves them out.
  auto out = run({{.packet_id = "pkt-pkt-007", .src_ip = "10.0.0.5", .dst_ip = "1.1.1.1", .dst_port = 443,
                   .timestamp_ns = 9},
                  {.packet_id = "pkt-42", .src_ip = "10.0.0.5", .dst_ip = "1.1.1.1", .dst_port = 53,
                   .timestamp_ns = 9}});
  // b3sum of "e7doh_detected10.0.0.51.1.1.19true" and "e42none9false".
  const EventRow expected[] = {
      {"e7", std::nullopt, "doh_detected", "10.0.0.5", "1.1.1.1", 9, true,
       "55d66369eae44d2f2792a363ea72b2ec63612860560380aed5837ed47cfff5f1"},
      {"e42", std::nullopt, "none", std::nullopt, std::nullopt, 9, false,
       "d5a7999070c54e71317f256a4f9ea0025fd81b7e165d0f919137338ce1f6564b"},
  };
  ASSERT_EQ(out.num_rows(), 2u);
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(test_fixture::event_row(out, i), expected[i]) << i;
}

TEST(CircumventDohBlock, ColumnErrors) {
  const auto valid = test_fixture::only_columns(test_fixture::packets({Packet{}}), kChecked);
  test_fixture::expect_column_errors(circumvent_doh_block::process, valid);
  EXPECT_TRUE(circumvent_doh_block::process(valid).ok());  // protocol and payload are not read
  record_batch::UInt32Builder port32;
  port32.append(443);
  auto cols = test_fixture::columns_without(valid, "dst_port");
  // Index 3 is the place of dst_port in kChecked. The value 443 would fit either type, so the
  // error comes from the column's type alone.
  cols.insert(cols.begin() + 3, {{"dst_port", record_batch::DataType::UInt32, true}, port32.finish()});
  auto out = circumvent_doh_block::process(test_fixture::batch(cols));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "dst_port not UInt16");
}

TEST(CircumventDohBlock, NoRows) { EXPECT_EQ(run({}).num_rows(), 0u); }

}  // namespace

}  // namespace brindlewick
