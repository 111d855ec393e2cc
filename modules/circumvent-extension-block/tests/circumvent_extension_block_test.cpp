/*
 * Runs the web-proxy detector on fixture packets and compares the resulting event rows. One table
 * covers how the event id keeps the packet id's suffix, another how address and payload lead to a
 * detection, and a scan over Unicode checks the assumption behind the detector's ASCII shortcut.
 * The remaining tests pin digests, column checks and the empty batch.
 */
#include "circumvent-extension-block/circumvent_extension_block.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "fixtures/packet_fixture.h"
#include "shapes.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::EventRow;
using test_fixture::Packet;

const std::vector<std::string> kChecked = {"packet_id", "src_ip", "dst_ip", "payload_binary", "timestamp_ns"};

record_batch::RecordBatch run(const std::vector<Packet>& packets) {
  auto out = circumvent_extension_block::process(test_fixture::packets(packets));
  EXPECT_TRUE(out.ok()) << out.error().text;
  return out.ok() ? *out : record_batch::RecordBatch();
}

TEST(CircumventExtensionBlock, EventIdSuffix) {
  // At most one "pkt-" is removed and the rest is copied as text, so leading zeros, a plus sign
  // and numbers beyond 32 bits survive; an id without the prefix is kept whole.
  const std::pair<std::string, std::string> cases[] = {
      {"pkt-42", "e42"}, {"pkt-0042", "e0042"},  {"pkt-pkt-7", "epkt-7"},           {"pkt-", "e"},
      {"42", "e42"},     {"PKT-42", "ePKT-42"},  {"pkt-+9", "e+9"}, {"pkt-4294967296", "e4294967296"},
      {"", "e"},
  };
  for (const auto& [id, event_id] : cases) {
    auto out = run({{.packet_id = id}});
    EXPECT_EQ(test_fixture::text(out, "event_id", 0), event_id) << id;
  }
}

TEST(CircumventExtensionBlock, Detection) {
  struct Case {
    std::string dst_ip, payload;
    bool detected;
  };
  // Addresses must match whole, payload entries anywhere. The Kelvin sign and U+0130 rows take the
  // full Unicode path: the second becomes "hi", a combining dot, then "de.me", so "hide.me" is not
  // contiguous. The UTF-16 text needs its length of 20 because a zero byte would end the literal,
  // and literals are split after an escape where a following B or D would be read as a hex digit.
  const Case cases[] = {
      {"192.0.2.80", "", true},  // a proxy server, empty payload
      {"192.0.2.800", "", false},
      {"10.0.0.1", "kproxy.com", true},
      {"10.0.0.1", "GET / HTTP/1.1\r\nHost: WWW.KPROXY.COM\r\n\r\n", true},
      {"10.0.0.1", "https://www.croxyproxy.com/servers?x=1", true},
      {"10.0.0.1", "see hide.me", true},
      {"10.0.0.1", std::string("k\0p\0r\0o\0x\0y\0.\0c\0o\0m\0", 20), false},  // UTF-16
      {"10.0.0.1", "kpro\xFFxy.com", false},
      {"10.0.0.1", "\xFF\xC3 KPROXY.COM \xE2\x82", true},  // ill-formed bytes around it
      {"10.0.0.1", "\xE2\x84\xAA" "PROXY.COM", true},       // Kelvin sign lowers to "k"
      {"10.0.0.1", "\xC3\x9C" "BER hidester.com", true},
      {"10.0.0.1", "H\xC4\xB0" "DE.ME", false},  // U+0130 lowers to "i" and a combining dot
      {"10.0.0.1", "kproxy.co", false},
      {"10.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    auto out = run({{.dst_ip = c.dst_ip, .payload = c.payload}});
    EXPECT_EQ(test_fixture::event_row(out, 0).blocked, c.detected) << c.dst_ip << " / " << c.payload;
  }
}

// What lower_for_matching's shortcut stands on: outside ASCII, only U+0130 and U+212A
// lower to text holding ASCII, and nothing lowers to the empty text.
TEST(CircumventExtensionBlock, OnlyTwoCharactersLowerIntoAscii) {
  std::vector<UChar32> into_ascii;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters, so they have no lower case to test.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    icu::UnicodeString s(c);
    // The root locale keeps the result independent of the machine's language; Turkish rules, for
    // one, lower U+0130 to a plain "i".
    s.toLower(icu::Locale::getRoot());
    ASSERT_FALSE(s.isEmpty()) << std::hex << c;
    for (int32_t k = 0; k < s.length(); ++k) {
      if (s.charAt(k) < 0x80) {
        into_ascii.push_back(c);
        // One ASCII unit is enough; stopping here lists each code point once.
        break;
      }
    }
  }
  EXPECT_EQ(into_ascii, (std::vector<UChar32>{0x130, 0x212A}));
}

TEST(CircumventExtensionBlock, RowsAndDigests) {
  // The first row is caught by its address. The second is not detected, so its addresses are null
  // and absent from the digest text.
  auto out = run({{.packet_id = "pkt-pkt-7", .src_ip = "10.0.0.5", .dst_ip = "192.0.2.80", .timestamp_ns = 9},
                  {.packet_id = "abc", .src_ip = "10.0.0.5", .dst_ip = "10.0.0.1", .timestamp_ns = 9}});
  // b3sum of "epkt-7proxy_extension_detected10.0.0.5192.0.2.809true" and "eabcnone9false".
  const EventRow expected[] = {
      {"epkt-7", std::nullopt, "proxy_extension_detected", "10.0.0.5", "192.0.2.80", 9, true,
       "052b0dc4ecb3972287b6b9a0ab1caacc1cc44f9ae18808463bdb02bde549aa6c"},
      {"eabc", std::nullopt, "none", std::nullopt, std::nullopt, 9, false,
       "8e8fefe3d91fd51a87a46511258825bc3a2c027f3da595187f52c330a0c1b879"},
  };
  ASSERT_EQ(out.num_rows(), 2u);
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(test_fixture::event_row(out, i), expected[i]) << i;
}

TEST(CircumventExtensionBlock, ColumnErrors) {
  const auto valid = test_fixture::only_columns(test_fixture::packets({Packet{}}), kChecked);
  test_fixture::expect_column_errors(circumvent_extension_block::process, valid);
  EXPECT_TRUE(circumvent_extension_block::process(valid).ok());  // protocol and ports are not read
}

TEST(CircumventExtensionBlock, NoRows) { EXPECT_EQ(run({}).num_rows(), 0u); }

}  // namespace

}  // namespace brindlewick
