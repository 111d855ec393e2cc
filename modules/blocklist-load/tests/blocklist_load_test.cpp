/*
 * Feeds small file texts through process and compares rows, hashes and error texts with fixed
 * expectations. The line rules go through parse, which reduces a batch to domain and category
 * pairs; the tests on schema, key choice and column errors call process directly, since they look
 * at things parse leaves out.
 */
#include "blocklist-load/blocklist_load.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"

namespace brindlewick {

namespace {

using test_fixture::text;

using Rows = std::vector<std::pair<std::string, std::string>>;

// A failed batch is recorded with EXPECT_TRUE, because ASSERT_TRUE can only be used in a function
// returning void. The early return then keeps the error result from being read as a batch.
Rows parse(const std::string& file) {
  auto out = blocklist_load::process(test_fixture::key_values({{"file_content", file}}));
  EXPECT_TRUE(out);
  Rows rows;
  if (!out) return rows;
  for (size_t i = 0; i < out->num_rows(); ++i)
    rows.emplace_back(*text(*out, "domain", i), *text(*out, "category", i));
  return rows;
}

// Two of the eight lines survive: the first is trimmed on both sides of the comma and its domain
// lower-cased, the fifth keeps all text after its first comma as the category. The last line
// contains a comma too, so it is dropped only because '#' is looked for after trimming.
TEST(BlocklistLoad, MixedFile) {
  const std::string file =
      "Ex.COM , gambling\r\n"
      "# a comment\n"
      "\n"
      "no comma here\n"
      "second.org,web_ads,extra\n"
      " ,a\n"
      "third.net,\n"
      "   # indented comment, with comma";
  EXPECT_EQ(parse(file), (Rows{{"ex.com", "gambling"}, {"second.org", "web_ads,extra"}}));
}

// Each case is a complete file text with the rows it must give. Only a leading '#' makes a
// comment: "\t#x,y" gives nothing, while "a#b,c" gives the domain "a#b".
TEST(BlocklistLoad, LineRules) {
  struct Case { const char* name; std::string file; Rows rows; };
  const std::vector<Case> cases = {
      {"category keeps case", "A.Com,Gambling", {{"a.com", "Gambling"}}},
      {"crlf equals lf", "a.com,x\r\nb.com,y\r\n", {{"a.com", "x"}, {"b.com", "y"}}},
      {"lone cr inside stays", "a\rb.com,x", {{"a\rb.com", "x"}}},
      {"duplicates kept", "a.com,x\na.com,x\n", {{"a.com", "x"}, {"a.com", "x"}}},
      {"tab comment", "\t#x,y\n", {}},
      {"hash inside domain", "a#b,c", {{"a#b", "c"}}},
      {"empty category after trim", "a.com , \t", {}},
      {"empty domain", ",cat", {}},
      {"category inner space", "a.com, adult content ", {{"a.com", "adult content"}}},
      // U+2003, U+00A0, U+3000, U+2028 are White_Space; KELVIN SIGN lower-cases to "k",
      // and a word-final capital sigma to the final form.
      {"unicode space and case", "\xE2\x80\x83" "KELVIN\xE2\x84\xAA.com\xC2\xA0,\xE3\x80\x80" "Cat\xE2\x80\xA8",
       {{"kelvink.com", "Cat"}}},
      {"final sigma", "\xCE\xA3\xCE\x91\xCE\xA3,x", {{"\xCF\x83\xCE\xB1\xCF\x82", "x"}}},
      // "." is case-ignorable and a cased letter follows, so that sigma is not final.
      {"sigma before dot", "\xCE\xA3\xCE\x91\xCE\xA3.gr,x", {{"\xCF\x83\xCE\xB1\xCF\x83.gr", "x"}}},
      {"empty text", "", {}},
      {"only newlines", "\n\r\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.file), c.rows) << c.name;
}

// The hash covers the domain after lower-casing, so the second row hashes "ex.com" and not
// "Ex.COM". The null added_ts adds nothing to it.
TEST(BlocklistLoad, RowShapeAndHash) {
  auto out = blocklist_load::process(test_fixture::key_values({{"file_content", "D,gambling\nEx.COM , gambling"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"domain", "category", "source", "added_ts", "blake3_hash"}));
  // The indexes below rely on the field order compared just above.
  const auto& f = out->schema().fields;
  EXPECT_FALSE(f[0].nullable);
  EXPECT_FALSE(f[1].nullable);
  EXPECT_TRUE(f[2].nullable);
  EXPECT_EQ(f[3].type, record_batch::DataType::UInt64);
  EXPECT_TRUE(f[3].nullable);
  EXPECT_FALSE(f[4].nullable);
  ASSERT_EQ(out->num_rows(), 2u);
  EXPECT_EQ(text(*out, "source", 0), "blocklist_file");
  EXPECT_FALSE(test_fixture::unsigned64(*out, "added_ts", 0));
  // b3sum of "dgamblingblocklist_file" and "ex.comgamblingblocklist_file".
  EXPECT_EQ(text(*out, "blake3_hash", 0), "a05018e88f18b3c90668a5445bc8a6b1ba6410c32451e55bfbc978ab96854442");
  EXPECT_EQ(text(*out, "blake3_hash", 1), "f0c43f7993d3ed3d7c818dfdee9a50543d7bdf5642b85524650cf16580b28b38");
}

// The last row with the exact key decides, even when its value is null: the earlier "a.com,x" is
// not used as a fallback. In "later wins" the count of 2 rules out both reading the first text (1
// row) and joining the two (3 rows). A missing key is no error and still gives all five columns.
TEST(BlocklistLoad, WhichFileContentCounts) {
  struct Case { const char* name; record_batch::RecordBatch batch; size_t rows; };
  const std::vector<Case> cases = {
      {"later wins", test_fixture::key_values({{"file_content", "a.com,x"}, {"other", "b.com,y"}, {"file_content", "c.com,z\nd.com,z"}}), 2},
      {"later null", test_fixture::key_values({{"file_content", "a.com,x"}, {"file_content", std::nullopt}}), 0},
      {"key case-sensitive", test_fixture::key_values({{"File_Content", "a.com,x"}}), 0},
      {"no such key", test_fixture::key_values({{"feed_content", "a.com,x"}}), 0},
      {"empty batch", test_fixture::key_values({}), 0},
  };
  for (const auto& c : cases) {
    auto out = blocklist_load::process(c.batch);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->num_rows(), c.rows) << c.name;
    EXPECT_EQ(out->num_columns(), 5u) << c.name;
  }
  // Both texts hold one entry, so a row count could not tell them apart; the domain does.
  auto later = blocklist_load::process(test_fixture::key_values({{"file_content", "a.com,x"}, {"file_content", "c.com,z"}}));
  EXPECT_EQ(text(*later, "domain", 0), "c.com");
}

// The key column is checked before the value column: the "key large" batch has no value column
// either, yet the error is about the key's type.
TEST(BlocklistLoad, ColumnErrors) {
  struct Case { const char* name; record_batch::RecordBatch batch; const char* error; };
  const Case cases[] = {
      {"no key", test_fixture::batch({test_fixture::utf8("value", {"x"})}), "no key"},
      {"key large", test_fixture::batch({test_fixture::utf8("key", {"file_content"}, record_batch::DataType::LargeUtf8)}),
       "key not Utf8"},
      {"no value", test_fixture::batch({test_fixture::utf8("key", {"other"})}), "no value"},
      {"value binary",
       test_fixture::batch({test_fixture::utf8("key", {"file_content"}), test_fixture::utf8("value", {"a,b"}, record_batch::DataType::Binary)}),
       "value not Utf8"},
  };
  for (const auto& c : cases) {
    auto r = blocklist_load::process(c.batch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

}  // namespace

}  // namespace brindlewick
