#include "net-https-inspect/net_https_inspect.h"

#include <utility>

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Text = std::optional<std::string>;

record_batch::RecordBatch requests(const std::vector<Text>& ids, const std::vector<Text>& urls) {
  return test_fixture::batch({test_fixture::utf8("request_id", ids), test_fixture::utf8("url", urls),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(ids.size(), 7))});
}

TEST(NetHttpsInspect, ColumnErrorsInOrder) {
  test_fixture::expect_column_errors(net_https_inspect::process, requests({"r"}, {"u"}));
}

TEST(NetHttpsInspect, NoRowsGiveAnEmptyDocumentBatch) {
  auto out = net_https_inspect::process(requests({}, {}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->num_rows(), 0u);
  // DocumentRecord: all Utf8, encoding and metadata_json nullable, no row hash.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"doc_id", false}, {"content", false}, {"format", false}, {"encoding", true}, {"metadata_json", true}};
  std::vector<std::pair<std::string, bool>> fields;
  for (const auto& f : out->schema().fields) {
    EXPECT_EQ(f.type, record_batch::DataType::Utf8) << f.name;
    fields.emplace_back(f.name, f.nullable);
  }
  EXPECT_EQ(fields, expected);
}

TEST(NetHttpsInspect, ContentNamesTheHost) {
  const struct {
    Text url;
    std::string content;
  } cases[] = {
      {"https://www.example.com/path?q=1", "www.example.com page content"},
      {"http://Example.COM", "example.com page content"},
      // A scheme in capitals stays: cut at the first '/', then at the first ':'.
      {"HTTPS://example.com/x", "https page content"},
      {" \t\u00a0http://a.org/x \n", "a.org page content"},
      {"http://user:pw@host.com/x", "user page content"},
      {"http://host.com:8080/x", "host.com page content"},
      {"https://[::1]:443/", "[ page content"},
      {"example.org/some/path", "example.org page content"},
      {"", " page content"},
      {" \u3000 ", " page content"},
      {"http://", " page content"},
      {"https://", " page content"},
      {"http://http://x.com/", "http page content"},
      {"ftp://files.example/x", "ftp page content"},
      {"http://a.com?q=1#f", "a.com?q=1#f page content"},
      {"http://ÄÖÜ.Straße.DE/", "äöü.straße.de page content"},
      {"https://ΟΔΟΣ.example/", "οδοσ.example page content"},
      {std::nullopt, " page content"},  // a null cell reads as the text beneath it
  };
  std::vector<Text> ids, urls;
  for (const auto& c : cases) {
    ids.push_back("r");
    urls.push_back(c.url);
  }
  auto out = net_https_inspect::process(requests(ids, urls));
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->num_rows(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url.value_or("(null)"));
    EXPECT_EQ(text(*out, "content", i), cases[i].content);
    EXPECT_EQ(text(*out, "format", i), "text/html");
    EXPECT_EQ(text(*out, "encoding", i), std::nullopt);
    EXPECT_EQ(text(*out, "metadata_json", i), std::nullopt);
  }
}

TEST(NetHttpsInspect, DocIdIsTheDigestOfTheRequestIdAlone) {
  auto out = net_https_inspect::process(
      requests({"req-1", "req-1", " req-1", "", std::nullopt}, {"http://a.com", "http://b.com", "", "", ""}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  // b3sum of "req-1" and of the empty text.
  const std::string req1 = "a00f60caf59ed305b12bc70645bc21664c2b07ce66d07b6fce3dabb354e9c18d";
  const std::string empty = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  EXPECT_EQ(text(*out, "doc_id", 0), req1);
  EXPECT_EQ(text(*out, "doc_id", 1), req1);
  EXPECT_NE(text(*out, "content", 0), text(*out, "content", 1));
  EXPECT_EQ(text(*out, "doc_id", 2), row_hash::blake3_hex(" req-1"));  // not trimmed
  EXPECT_EQ(text(*out, "doc_id", 3), empty);
  EXPECT_EQ(text(*out, "doc_id", 4), empty);
}

TEST(NetHttpsInspect, TimestampMayBeNull) {
  record_batch::UInt64Builder ts;
  ts.append_null();
  auto in = test_fixture::batch({test_fixture::utf8("request_id", {"r"}), test_fixture::utf8("url", {"http://a.com"}),
                            {{"timestamp_ns", record_batch::DataType::UInt64, true}, ts.finish()}});
  auto out = net_https_inspect::process(in);
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "content", 0), "a.com page content");
}

TEST(NetHttpsInspect, LargeUtf8IsNotUtf8) {
  auto in = test_fixture::batch({test_fixture::utf8("request_id", {"r"}), test_fixture::utf8("url", {"u"}, record_batch::DataType::LargeUtf8),
                            test_fixture::uint64("timestamp_ns", {1})});
  auto out = net_https_inspect::process(in);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "url not Utf8");
}

TEST(NetHttpsInspect, NullCellsReadAsTheTextBeneath) {
  auto in = test_fixture::batch({test_fixture::utf8_null_over("request_id", {"req-1"}, {0}),
                            test_fixture::utf8_null_over("url", {"http://A.com/x"}, {0}),
                            test_fixture::uint64_null_over("timestamp_ns", {9}, {0})});
  auto out = net_https_inspect::process(in);
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "doc_id", 0), "a00f60caf59ed305b12bc70645bc21664c2b07ce66d07b6fce3dabb354e9c18d");
  EXPECT_EQ(text(*out, "content", 0), "a.com page content");
}

}  // namespace

}  // namespace brindlewick
