/*
 * Pins down the exact text json_write produces for doubles, strings and whole nlohmann value
 * trees. Tables of input and expected text drive the double and string checks, and each row goes
 * both through a direct helper and through to_json, so the two routes have to agree byte for byte.
 * The tree tests then fix member order, integer extremes, the values that become null, and output
 * at great depth.
 */
#include "json_write.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

using nlohmann::json;

TEST(JsonWriteDouble, ShortestDigitsAndLayout) {
  // The rows sit on both sides of the switch to exponent layout: 0.00001 stays plain but 0.000001
  // becomes "1e-6", and 1e15 is spelled out but 1e16 becomes "1e+16". A whole number in plain
  // layout keeps ".0", which marks it as a double, and negative zero keeps its sign.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.95, "0.95"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.0, "-2.0"},
      {-0.5, "-0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {1e21, "1e+21"},
      {1.25e100, "1.25e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {DBL_MIN, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    std::string out;
    json_write::append_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
    // The same through a value tree.
    EXPECT_EQ(json_write::to_json(json(c.value)), c.text);
  }
}

TEST(JsonWriteDouble, NonFiniteWritesNull) {
  // JSON has no spelling for NaN or the infinities, so null stands in to keep the output
  // parseable.
  EXPECT_EQ(json_write::to_json(json(std::nan(""))), "null");
  EXPECT_EQ(json_write::to_json(json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json_write::to_json(json(-std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriteString, EscapesOnlyQuoteBackslashAndControls) {
  const struct {
    // A std::string with its own length, because one row holds a NUL byte that a C string would
    // end at.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00", 1), "\"\\u0000\""},
      {"\x01", "\"\\u0001\""},
      {"\x1f", "\"\\u001f\""},
      {"\x0b", "\"\\u000b\""},
      {"/", "\"/\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      // Invalid UTF-8 is copied as it is, never refused.
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_write::to_json(json(c.in)), c.out);
    std::string quoted;
    json_write::append_quoted(quoted, c.in);
    EXPECT_EQ(quoted, c.out);
    // The expected text includes the surrounding quotes, which escaped leaves out: the six bytes
    // expected for a"b shrink to four, and the empty string to none.
    EXPECT_EQ(json_write::escaped(c.in), c.out.substr(1, c.out.size() - 2));
    EXPECT_EQ(json_write::escaped_size(c.in), c.out.size() - 2) << c.out;
  }
}

TEST(JsonWriteValue, CompactSortedAndTyped) {
  json v = json::object();
  v["zeta"] = 1;
  v["alpha"] = json::array({true, false, nullptr});
  v["Beta"] = -3;
  v["_x"] = json::object({{"y", 1.0}, {"b", "s"}});
  v["big"] = std::numeric_limits<uint64_t>::max();
  v["min"] = std::numeric_limits<int64_t>::min();
  v["\xc3\xa9"] = json::array();
  v["e"] = json::object();
  // Members come out in byte order of their names, not in insertion order: upper case, then
  // underscore, then lower case, then the UTF-8 name starting with 0xc3.
  EXPECT_EQ(json_write::to_json(v),
            "{\"Beta\":-3,\"_x\":{\"b\":\"s\",\"y\":1.0},\"alpha\":[true,false,null],"
            "\"big\":18446744073709551615,\"e\":{},\"min\":-9223372036854775808,\"zeta\":1,"
            "\"\xc3\xa9\":[]}");
  EXPECT_EQ(json_write::to_json(json::array()), "[]");
  EXPECT_EQ(json_write::to_json(json()), "null");
  EXPECT_EQ(json_write::to_json(json(json::value_t::discarded)), "null");
  EXPECT_EQ(json_write::to_json(json::binary({1, 2})), "null");
}

TEST(JsonWriteValue, MemberNamesAreEscaped) {
  EXPECT_EQ(json_write::to_json(json::object({{"a\"\n", 1}})), "{\"a\\\"\\n\":1}");
}

TEST(JsonWriteValue, DeepNestingDoesNotRecurse) {
  // Built iteratively; the writer must not use the call stack per level.
  constexpr int kDepth = 200000;
  json root = json::array();
  json* cur = &root;
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(json::array());
    // Each array receives just one element, so no later push_back moves the one cur points to.
    cur = &cur->back();
  }
  const std::string out = json_write::to_json(root);
  // The root and its 200000 descendants give 200001 arrays of two brackets each, 400002 bytes.
  ASSERT_EQ(out.size(), 2u * (kDepth + 1));
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.back(), ']');
}

}  // namespace

}  // namespace brindlewick
