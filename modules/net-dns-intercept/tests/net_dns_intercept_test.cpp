#include "net-dns-intercept/net_dns_intercept.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "fixtures/dns_packets.h"
#include "fixtures/packet_fixture.h"
#include "shapes.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using dns_packets::flags;
using dns_packets::header;
using dns_packets::name;
using dns_packets::query;
using dns_packets::question;
using test_fixture::text;

std::optional<std::string> sni_of(const std::string& payload) {
  return net_dns_intercept::compute_dns("p", "s", "d", payload, 1).sni;
}

TEST(NetDnsIntercept, SampleMessages) {
  for (const auto& sample : dns_packets::samples()) {
    SCOPED_TRACE(sample.label);
    const auto row = net_dns_intercept::compute_dns("pkt-9", "10.1.1.1", "10.0.0.53", sample.message, 77);
    EXPECT_EQ(row.sni, sample.sni);
    EXPECT_EQ(row.url, sample.sni ? "https://" + *sample.sni : "");
    // The identifiers are copied whether the payload parses or not.
    EXPECT_EQ(row.request_id, "pkt-9");
    EXPECT_EQ(row.device_id, "10.1.1.1");
    EXPECT_EQ(row.src_ip, "10.1.1.1");
    EXPECT_EQ(row.dst_ip, "10.0.0.53");
    EXPECT_EQ(row.timestamp_ns, 77u);
    EXPECT_EQ(row.method, std::nullopt);
  }
}

TEST(NetDnsIntercept, OnlyQueryStatusNotifyAndUpdateOpcodesParse) {
  for (unsigned opcode = 0; opcode < 16; ++opcode) {
    const bool known = opcode == 0 || opcode == 2 || opcode == 4 || opcode == 5;
    EXPECT_EQ(sni_of(query({"op", "test"}, opcode)), known ? std::optional<std::string>("op.test") : std::nullopt)
        << "opcode " << opcode;
  }
}

TEST(NetDnsIntercept, ResponseGivesTheSameRowAsItsQuery) {
  EXPECT_EQ(sni_of(dns_packets::response({"cdn", "example", "net"})), sni_of(query({"cdn", "example", "net"})));
}

TEST(NetDnsIntercept, EveryTrailingDotGoes) {
  // "a." "." as labels: "a\..\.." -> trailing dots all removed -> "a\..\"
  EXPECT_EQ(sni_of(query({"a.", "."})), "a\\..\\");
}

TEST(NetDnsIntercept, UnicodeLowerCaseAppliesToConvertedLabels) {
  // xn--mnchen-3ya is "münchen"; the ASCII labels around it are lowered as well.
  EXPECT_EQ(sni_of(query({"WWW", "xn--mnchen-3ya", "DE"})), "www.m\xC3\xBCnchen.de");
}

record_batch::RecordBatch valid_packets() {
  return test_fixture::packets({{.packet_id = "pkt-1", .payload = query({"Example", "COM"}), .timestamp_ns = 5},
                           {.packet_id = "pkt-2", .payload = "junk", .timestamp_ns = 6}});
}

TEST(NetDnsIntercept, ColumnErrorsInOrder) {
  test_fixture::expect_column_errors(net_dns_intercept::process, valid_packets());
}

TEST(NetDnsIntercept, NearMissColumnTypesAreRefused) {
  struct Case {
    std::string column;
    test_fixture::NamedColumn replacement;
    std::string error;
  };
  record_batch::UInt32Builder port32;
  port32.append(53);
  port32.append(53);
  const Case cases[] = {
      {"packet_id", test_fixture::utf8("packet_id", {"a", "b"}, record_batch::DataType::LargeUtf8), "packet_id not Utf8"},
      {"src_port", {{"src_port", record_batch::DataType::UInt32, true}, port32.finish()}, "src_port not UInt16"},
      {"payload_binary", test_fixture::utf8("payload_binary", {"a", "b"}), "payload_binary not Binary"},
  };
  for (const auto& c : cases) {
    auto cols = test_fixture::columns_without(valid_packets(), c.column);
    cols.push_back(c.replacement);
    auto out = net_dns_intercept::process(test_fixture::batch(cols));
    ASSERT_FALSE(out.ok()) << c.column;
    EXPECT_EQ(out.error().text, c.error);
  }
}

TEST(NetDnsIntercept, RowsInOrderWithTheUrlRequestShape) {
  auto out = net_dns_intercept::process(valid_packets());
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(&out->schema(), shapes::url_request_schema().get());
  ASSERT_EQ(out->num_rows(), 2u);
  EXPECT_EQ(text(*out, "request_id", 0), "pkt-1");
  EXPECT_EQ(text(*out, "url", 0), "https://example.com");
  EXPECT_EQ(text(*out, "sni", 0), "example.com");
  EXPECT_EQ(text(*out, "method", 0), std::nullopt);
  EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", 0), 5u);
  EXPECT_EQ(text(*out, "request_id", 1), "pkt-2");
  EXPECT_EQ(text(*out, "url", 1), "");
  EXPECT_EQ(text(*out, "sni", 1), std::nullopt);
  EXPECT_EQ(text(*out, "method", 1), std::nullopt);
  EXPECT_EQ(text(*out, "device_id", 1), "10.0.0.5");
  EXPECT_EQ(test_fixture::unsigned64(*out, "timestamp_ns", 1), 6u);
}

TEST(NetDnsIntercept, NoRowsGiveAnEmptyBatch) {
  auto out = net_dns_intercept::process(test_fixture::packets({}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->num_rows(), 0u);
  EXPECT_EQ(&out->schema(), shapes::url_request_schema().get());
}

TEST(NetDnsIntercept, NullCellsReadAsTheValueBeneath) {
  // src_ip null over "" and over "10.9.9.9"; payload null over a query; columns in
  // another order, with one more column that is ignored.
  auto cols = test_fixture::packet_columns({{.packet_id = "a", .payload = query({"x", "org"})},
                                       {.packet_id = "b", .payload = query({"y", "org"})}});
  std::reverse(cols.begin(), cols.end());
  std::erase_if(cols, [](const auto& c) { return c.field.name == "src_ip" || c.field.name == "payload_binary"; });
  cols.push_back(test_fixture::utf8_null_over("src_ip", {"", "10.9.9.9"}, {0, 1}));
  cols.push_back(test_fixture::utf8_null_over("payload_binary", {query({"x", "org"}), query({"y", "org"})}, {1},
                                         record_batch::DataType::Binary));
  cols.push_back(test_fixture::utf8("extra", {"1", "2"}));
  auto out = net_dns_intercept::process(test_fixture::batch(cols));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "src_ip", 0), "");
  EXPECT_EQ(text(*out, "device_id", 0), "");
  EXPECT_EQ(text(*out, "src_ip", 1), "10.9.9.9");
  EXPECT_EQ(text(*out, "sni", 1), "y.org");
}

}  // namespace

}  // namespace brindlewick
