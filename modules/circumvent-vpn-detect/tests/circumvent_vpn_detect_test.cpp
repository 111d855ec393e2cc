/*
 * Drives the VPN detector with fixture packets and reads back the event rows. The tables cover the
 * event id and each of the three signs of a VPN, with near misses beside the hits. Later tests pin
 * digests and the shared output schema, show when two packets give identical events, and cover
 * column errors, null cells and an empty batch.
 */
#include "circumvent-vpn-detect/circumvent_vpn_detect.h"

#include <gtest/gtest.h>

#include "fixtures/packet_fixture.h"
#include "shapes.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::EventRow;
using test_fixture::Packet;

const std::vector<std::string> kChecked = {"packet_id", "src_ip", "dst_ip", "protocol", "payload_binary",
                                           "timestamp_ns"};

record_batch::RecordBatch run(const std::vector<Packet>& packets) {
  auto out = circumvent_vpn_detect::process(test_fixture::packets(packets));
  EXPECT_TRUE(out.ok()) << out.error().text;
  return out.ok() ? *out : record_batch::RecordBatch();
}

TEST(CircumventVpnDetect, EventIdSuffix) {
  // Here an id without the prefix becomes "0", so "42" gives "e0" while "pkt-42" gives "e42".
  // After one prefix the rest is kept as text, which is why "pkt-pkt-7" gives "epkt-7" and "pkt-"
  // gives a bare "e".
  const std::pair<std::string, std::string> cases[] = {
      {"pkt-42", "e42"}, {"pkt-0042", "e0042"},  {"pkt-pkt-7", "epkt-7"},           {"pkt-", "e"},
      {"42", "e0"},      {"PKT-42", "e0"},       {"pkt-+9", "e+9"}, {"pkt-4294967296", "e4294967296"},
      {"", "e0"},
  };
  for (const auto& [id, event_id] : cases) {
    auto out = run({{.packet_id = id}});
    EXPECT_EQ(test_fixture::text(out, "event_id", 0), event_id) << id;
  }
}

TEST(CircumventVpnDetect, Detection) {
  struct Case {
    std::string dst_ip, protocol, payload;
    bool detected;
  };
  // Each row varies one sign while the others stay harmless. "1185.159.157.20" holds a listed
  // prefix but not at its start, and protocol names must match whole, so a space or the "-go"
  // suffix defeats them. Handshake payloads carry explicit lengths because a zero byte would end
  // the literal; three marker bytes are too few, and a marker that starts at the second byte does
  // not count.
  const Case cases[] = {
      {"185.159.157.20", "tcp", "", true},
      {"185.159.157.", "tcp", "", true},  // the entry itself
      {"185.159.15.1", "tcp", "", false},
      {"1185.159.157.20", "tcp", "", false},
      {"193.138.218.74", "udp", "x", true},
      {"192.0.2.1", "WireGuard", "", true},
      {"192.0.2.1", "WG", "", true},
      {"192.0.2.1", "OpenVPN", "", true},
      {"192.0.2.1", "OVPN", "", true},
      {"192.0.2.1", " wg", "", false},
      {"192.0.2.1", "wg ", "", false},
      {"192.0.2.1", "wireguard-go", "", false},
      {"192.0.2.1", "vpn", "", false},
      {"192.0.2.1", "\xC3\x96VPN", "", false},  // "Övpn"
      {"192.0.2.1", "udp", std::string("\x01\x00\x00\x00", 4), true},
      {"192.0.2.1", "udp", std::string("\x01\x00\x00\x00\xFF rest", 9), true},
      {"192.0.2.1", "udp", std::string("\x01\x00\x00", 3), false},
      {"192.0.2.1", "udp", std::string("\x02\x00\x00\x00", 4), false},
      {"192.0.2.1", "udp", std::string("\x00\x01\x00\x00\x00", 5), false},
  };
  for (const auto& c : cases) {
    auto out = run({{.dst_ip = c.dst_ip, .protocol = c.protocol, .payload = c.payload}});
    EXPECT_EQ(test_fixture::event_row(out, 0).blocked, c.detected) << c.dst_ip << " / " << c.protocol;
  }
}

TEST(CircumventVpnDetect, RowsAndDigests) {
  // The first two rows share an id and timestamp and differ in destination, so the digests differ
  // through the detection alone. The third has no "pkt-" prefix and gets "e0".
  auto out = run({{.packet_id = "pkt-42", .src_ip = "10.0.0.5", .dst_ip = "185.159.156.1", .timestamp_ns = 9},
                  {.packet_id = "pkt-42", .src_ip = "10.0.0.5", .dst_ip = "192.0.2.1", .timestamp_ns = 9},
                  {.packet_id = "abc", .src_ip = "10.0.0.7", .dst_ip = "192.0.2.2", .timestamp_ns = 9}});
  ASSERT_EQ(out.num_rows(), 3u);
  // Compares addresses, not contents: the batch must carry the one shared schema object, not an
  // equal copy.
  EXPECT_EQ(&out.schema(), shapes::circumvention_event_schema().get());
  // b3sum of "e42vpn_detected10.0.0.5185.159.156.19true", "e42none9false", "e0none9false".
  const EventRow expected[] = {
      {"e42", std::nullopt, "vpn_detected", "10.0.0.5", "185.159.156.1", 9, true,
       "a642048ba24510bb6dddfe7d741faa9deeda11b99ff70de0c31bab76373fb10f"},
      {"e42", std::nullopt, "none", std::nullopt, std::nullopt, 9, false,
       "d5a7999070c54e71317f256a4f9ea0025fd81b7e165d0f919137338ce1f6564b"},
      {"e0", std::nullopt, "none", std::nullopt, std::nullopt, 9, false,
       "c52882d2de096ced1af647295dab139ed0656af196c78d7e475d7787b1c6a654"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(test_fixture::event_row(out, i), expected[i]) << i;
}

TEST(CircumventVpnDetect, UnprefixedIdsCollideWhenNotDetected) {
  // Both ids lack the prefix and become "e0", and an undetected row drops its source and
  // destination. With equal timestamps nothing is left to tell the two events apart, so even their
  // digests agree.
  auto out = run({{.packet_id = "a", .src_ip = "10.0.0.1", .timestamp_ns = 5},
                  {.packet_id = "b", .src_ip = "10.0.0.2", .dst_ip = "192.0.2.9", .timestamp_ns = 5}});
  EXPECT_EQ(test_fixture::event_row(out, 0), test_fixture::event_row(out, 1));
}

TEST(CircumventVpnDetect, ColumnErrors) {
  const auto valid = test_fixture::only_columns(test_fixture::packets({Packet{}}), kChecked);
  test_fixture::expect_column_errors(circumvent_vpn_detect::process, valid);
  // src_port and dst_port are not read.
  EXPECT_TRUE(circumvent_vpn_detect::process(valid).ok());
  // Missing both protocol and timestamp_ns: protocol is looked up first.
  auto cols = test_fixture::columns_without(valid, "protocol");
  auto out = circumvent_vpn_detect::process(
      test_fixture::batch(test_fixture::columns_without(test_fixture::batch(cols), "timestamp_ns")));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "no protocol");
}

TEST(CircumventVpnDetect, NullCellsReadAsTheValueBeneath) {
  auto cols = test_fixture::columns_without(test_fixture::packets({Packet{}, Packet{}}), "dst_ip");
  // A null dst_ip is judged by the text stored beneath it, so the listed address in row 0 is still
  // detected and reported; the empty text in row 1 matches no prefix. The column is appended last,
  // which works because columns are looked up by name.
  cols.push_back(test_fixture::utf8_null_over("dst_ip", {"185.159.158.3", ""}, {0, 1}));
  auto out = circumvent_vpn_detect::process(test_fixture::batch(cols));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(test_fixture::event_row(*out, 0).dst_ip, "185.159.158.3");
  EXPECT_FALSE(test_fixture::event_row(*out, 1).blocked);
}

TEST(CircumventVpnDetect, NoRows) {
  // An empty batch is a valid input: the result is a success with no rows and still has the event
  // schema.
  auto out = run({});
  EXPECT_EQ(out.num_rows(), 0u);
  EXPECT_EQ(&out.schema(), shapes::circumvention_event_schema().get());
}

}  // namespace

}  // namespace brindlewick
