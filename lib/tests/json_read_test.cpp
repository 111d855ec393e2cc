/*
 * Pins how JSON text is read. parse() takes the first value and ignores what follows it, or gives
 * an error message; check() reaches the same verdict and message without building a value;
 * parse_whole() accepts a text only when it is a single value, and gives no message;
 * string_member() picks a string out of a value already read. All three readers stop at 128 nested
 * containers unless told otherwise. The tests unwrap parse() through parsed and error_of, and
 * compare many values by writing them back as text.
 */
#include "json_read.h"

#include <cmath>

#include <gtest/gtest.h>

#include "json_write.h"

namespace brindlewick {

namespace {

using nlohmann::json;

// On an error the test is marked failed and a null value is returned, so the caller's later checks
// run on something valid.
json parsed(std::string_view body, const json_read::Options& options = {}) {
  auto r = json_read::parse(body, options);
  if (auto* e = std::get_if<json_read::ParseError>(&r)) {
    ADD_FAILURE() << "unexpected parse error: " << e->message << " for " << body;
    return json();
  }
  return std::get<json>(std::move(r));
}

std::string error_of(std::string_view body, const json_read::Options& options = {}) {
  auto r = json_read::parse(body, options);
  if (auto* e = std::get_if<json_read::ParseError>(&r)) return e->message;
  ADD_FAILURE() << "parsed unexpectedly: " << body;
  return "";
}

// Accepts printable ASCII only, so a line break or a raw byte of the input in a message fails. The
// cast matters where char is signed: bytes from 0x80 up would be negative and be taken for control
// characters.
bool is_ascii_text(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

TEST(JsonRead, ValuesRoundTrip) {
  // Text after the first complete value is ignored, even stray closing braces. Members come back
  // sorted by name because the library keeps objects in an ordered map. A number written with an
  // exponent is a float, so 1e3 is written as 1000.0.
  const struct {
    const char* body;
    const char* written;
  } cases[] = {
      {"[]", "[]"},
      {"  \n\t{\"b\":1,\"a\":[true,null,\"x\"]}", "{\"a\":[true,null,\"x\"],\"b\":1}"},
      {"[1] trailing", "[1]"},
      {"{\"a\":1}}}", "{\"a\":1}"},
      {"\"s\"", "\"s\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1000.0", "1000.0"},
      {"1e3", "1000.0"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},  // last one wins unless refused
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_write::to_json(parsed(c.body)), c.written) << c.body;
  }
}

TEST(JsonRead, NumberKinds) {
  EXPECT_TRUE(parsed("0").is_number_unsigned());
  EXPECT_TRUE(parsed("5").is_number_unsigned());
  EXPECT_TRUE(parsed("-1").is_number_integer());
  // The second check is needed because is_number_integer() is also true for unsigned numbers.
  EXPECT_FALSE(parsed("-1").is_number_unsigned());
  // "-0" is a floating-point number: negative zero.
  const json neg_zero = parsed("-0");
  ASSERT_TRUE(neg_zero.is_number_float());
  EXPECT_TRUE(std::signbit(neg_zero.get<double>()));
  EXPECT_TRUE(parsed("[-0]")[0].is_number_float());
  EXPECT_TRUE(parsed("{\"a\":-0}")["a"].is_number_float());
  // Beyond the integer ranges: floats.
  EXPECT_TRUE(parsed("18446744073709551616").is_number_float());
  // One below the smallest 64-bit signed integer, -9223372036854775808, which the round-trip test
  // still reads exactly; the line above is likewise one past the largest unsigned value.
  EXPECT_TRUE(parsed("-9223372036854775809").is_number_float());
}

TEST(JsonRead, ErrorsAreClearAscii) {
  const struct {
    std::string body;
    const char* contains;
  } cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"[1,", "syntax error"},
      {"{\"a\" 1}", "syntax error"},
      {"1e400", "number overflow"},
      {"\"\xff\"", "\\xFF"},
      {"[\"a\xc3\"]", "\\xC3"},
      {"nul", "syntax error"},
  };
  for (const auto& c : cases) {
    const std::string msg = error_of(c.body);
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    // The library puts this prefix before its own exception texts; it must not reach the caller.
    EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    EXPECT_TRUE(is_ascii_text(msg)) << msg;
  }
}

TEST(JsonRead, DepthLimit) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parsed(ok).is_array());
  // An object counts as a level like an array: one object and 127 arrays make 128, which is still
  // allowed.
  const std::string ok_mixed = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(parsed(ok_mixed).is_object());

  // The position is that of the bracket that goes one level too deep, here the 129th character.
  EXPECT_EQ(error_of(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of("{\"[[\":\n  " + std::string(128, '[')),
            "recursion limit exceeded at line 2 column 130");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 129");

  json_read::Options shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parsed("[[1]]", shallow).is_array());
  // The array and the object use up both levels, and the inner bracket, the seventh character,
  // opens the third.
  EXPECT_EQ(error_of("[{\"x\":[1]}]", shallow), "recursion limit exceeded at line 1 column 7");
}

// A member named twice is no error: the later value replaces the earlier one.
TEST(JsonRead, DuplicateMembersLastWins) {
  struct Case {
    const char* body;
    const char* read;
  };
  // The whole value is replaced, whatever its type: in the third body the object under "k" gives
  // way to the number 3, and nothing is merged.
  const Case cases[] = {
      {"{\"url\":\"a\",\"url\":\"b\"}", "{\"url\":\"b\"}"},
      {"[{\"x\":{\"k\":1,\"k\":[2]}}]", "[{\"x\":{\"k\":[2]}}]"},
      {"{\"k\":{\"a\":1},\"b\":2,\"k\":3}", "{\"b\":2,\"k\":3}"},
      // One name in different objects is two members.
      {"[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}]", "[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}]"},
      // Names that only look alike after unescaping are one name.
      {"{\"a\":1,\"\\u0061\":2}", "{\"a\":2}"},
      {"{\"\xc3\xa9\":1,\"\xc3\xa9\":2}", "{\"\xc3\xa9\":2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json_write::to_json(parsed(c.body)), c.read);
    // A repeated name must not count as an error in the check without a value either.
    EXPECT_FALSE(json_read::check(c.body).has_value());
  }
}

// Exactly one value, white space around it allowed; anything else is nothing.
TEST(JsonReadWhole, OneValueOnly) {
  const struct {
    const char* text;
    bool whole;
  } cases[] = {
      {"{\"a\": [1, 2]}", true}, {" \n\"x\"\t", true}, {"0", true},     {"null", true},
      {"", false},              {"   ", false},        {"{} {}", false}, {"1 2", false},
      {"{\"a\":1}x", false},    {"[1,]", false},       {"'a'", false},   {"{\"a\":1", false},
      {"\xEF\xBB\xBF{}", true},  // the library skips a byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(json_read::parse_whole(c.text).has_value(), c.whole) << c.text;
  EXPECT_EQ(*json_read::parse_whole(" {\"k\": \"v\"} "), json({{"k", "v"}}));
}

TEST(JsonReadWhole, NestingLimitCountsAsNotJson) {
  const auto nested = [](int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  EXPECT_TRUE(json_read::parse_whole(nested(128)));
  EXPECT_TRUE(json_read::parse_whole("{\"a\":" + nested(127) + "}"));
  EXPECT_FALSE(json_read::parse_whole(nested(129)));
  EXPECT_FALSE(json_read::parse_whole("{\"a\":" + nested(128) + "}"));
  EXPECT_TRUE(json_read::parse_whole("[\"" + std::string(1000, '[') + "\"]"));  // brackets in a string
  // Far deeper input, whole or cut short, without exhausting the stack.
  EXPECT_FALSE(json_read::parse_whole(nested(1000000)));
  // Never closed, so it would be refused for that alone; the point is that refusing it does not
  // exhaust the stack.
  EXPECT_FALSE(json_read::parse_whole(std::string(1000000, '[')));
  EXPECT_FALSE(json_read::parse_whole("{\"classifications\":" + nested(1000000) + "}"));

  json_read::WholeOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(json_read::parse_whole("[{}]", shallow));
  EXPECT_FALSE(json_read::parse_whole("[{\"a\":[]}]", shallow));
}

TEST(JsonReadWhole, WideContainersAreRead) {
  // Width must not count as depth. Each {} closes before the next one opens, so only two
  // containers are open at a time, although 400001 are opened in all.
  std::string wide = "[";
  for (int i = 0; i < 400000; ++i) wide += i == 0 ? "{}" : ",{}";
  wide += "]";
  const auto value = json_read::parse_whole(wide);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->size(), 400000u);
  EXPECT_EQ(value->back(), json::object());

  std::string members = "{";
  // Each member holds its own name as a number, so looking up "99999" also shows that names and
  // values were not mixed up.
  for (int i = 0; i < 100000; ++i) members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  members += "}";
  const auto object = json_read::parse_whole(members);
  ASSERT_TRUE(object);
  ASSERT_EQ(object->size(), 100000u);
  EXPECT_EQ(object->at("99999"), json::array({99999}));
}

TEST(JsonReadWhole, ByteOrderMarkAndNegativeZeroAreOptions) {
  json_read::WholeOptions strict;
  strict.skip_byte_order_mark = false;
  strict.negative_zero_is_float = true;
  // The mark is skipped only at the very start and only when complete: after a space, or with its
  // last byte gone, the text is refused under both settings. A mark alone leaves no value, and one
  // inside a string is ordinary text.
  const struct {
    const char* text;
    bool by_default;
    bool strictly;
  } cases[] = {
      {"\xEF\xBB\xBF{}", true, false},
      {"\xEF\xBB\xBF", false, false},
      {" \xEF\xBB\xBF{}", false, false},
      {"\xEF\xBB{}", false, false},
      {"[\"\xEF\xBB\xBF\"]", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_read::parse_whole(c.text).has_value(), c.by_default) << c.text;
    EXPECT_EQ(json_read::parse_whole(c.text, strict).has_value(), c.strictly) << c.text;
  }

  const auto as_integer = json_read::parse_whole("[-0, 0, -1, -0.0]");
  ASSERT_TRUE(as_integer);
  // By default parse_whole() reads -0 as an integer, which loses the sign and is written as 0,
  // whereas parse() makes it a float. A caller that needs the two to agree has to set
  // negative_zero_is_float.
  EXPECT_TRUE((*as_integer)[0].is_number_integer());
  EXPECT_EQ(json_write::to_json(*as_integer), "[0,0,-1,-0.0]");
  const auto as_float = json_read::parse_whole("[-0, 0, -1, -0.0]", strict);
  ASSERT_TRUE(as_float);
  EXPECT_TRUE((*as_float)[0].is_number_float());
  EXPECT_TRUE(std::signbit((*as_float)[0].get<double>()));
  // The option touches only -0; a plain 0 stays an unsigned integer.
  EXPECT_TRUE((*as_float)[1].is_number_unsigned());
  EXPECT_EQ(json_write::to_json(*as_float), "[-0.0,0,-1,-0.0]");
  EXPECT_EQ(json_write::to_json(*json_read::parse_whole("{\"a\":-0}", strict)), "{\"a\":-0.0}");
}

}  // namespace

// The check without a value agrees with parse(): nothing for what it reads, its very
// message for what it refuses.
TEST(JsonReadCheck, SameVerdictAsParse) {
  const std::string bodies[] = {
      "[]", "{\"url\":\"u\",\"url\":1} tail", "  \"s\"", "-0", "18446744073709551616",
      "", "   ", "[1,", "{\"a\" 1}", "1e400", "\"\xff\"", "[\"a\xc3\"]", "nul", "{\"a\":1}}}",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "{\"[[\":\n  " + std::string(128, '['),
      std::string(1000000, '['),
  };
  for (const std::string& body : bodies) {
    // Cut to 20 characters because one of the bodies is a million brackets long.
    SCOPED_TRACE(body.substr(0, 20));
    const auto parsed = json_read::parse(body);
    const auto checked = json_read::check(body);
    if (const auto* error = std::get_if<json_read::ParseError>(&parsed)) {
      // An assertion, because the next line reads through the optional.
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->message, error->message);
    } else {
      // The message is streamed only when the expectation fails, which is just when checked holds
      // one.
      EXPECT_FALSE(checked.has_value()) << checked->message;
    }
  }
  EXPECT_FALSE(json_read::check("[[1]]", 2).has_value());
  // The second argument is the depth limit; the text and position match what parse() reports for
  // the same body with max_depth 2.
  EXPECT_EQ(json_read::check("[{\"x\":[1]}]", 2)->message, "recursion limit exceeded at line 1 column 7");
}

// Only a string member counts; "" is present, and a container with the name elsewhere is not.
TEST(JsonReadStringMember, PresentOnlyAsString) {
  struct Case {
    const char* value;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v"},
      {R"({"k":""})", ""},
      {R"({"k":"a\u0000b"})", std::string_view("a\0b", 3)},
      {R"({"K":"v"})", std::nullopt},
      {R"({"k":1})", std::nullopt},
      {R"({"k":null})", std::nullopt},
      {R"({"k":["v"]})", std::nullopt},
      {R"({"x":{"k":"v"}})", std::nullopt},
      {R"(["k","v"])", std::nullopt},
      {R"("k")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Parsed by the library directly, so that this test does not depend on the readers tested
    // above.
    const json value = json::parse(c.value);
    EXPECT_EQ(json_read::string_member(value, "k"), c.expected);
  }
}

}  // namespace brindlewick
