/*
 * Covers the steps that turn a request body into what a URL check needs. read_filter_request reads
 * a JSON object or a two-element array into a FilterRequest, or returns a FilterRequestError with
 * a kind and a positioned message. From the URL it yields, extract_domain takes the host to look
 * up and filter_request_id derives an identifier. The cases are tables of input and exact result,
 * so a change of wording or position shows up as a failure.
 */
#include "filter/filter_request.h"

#include <gtest/gtest.h>

#include "filter/url_identity.h"

namespace brindlewick::url_check {
namespace {

using Kind = FilterRequestError::Kind;

// device is std::nullopt both for a missing member and for null, but an empty string stays an
// empty string.
struct Accepted {
  const char* body;
  const char* url;
  std::optional<std::string> device;
};

TEST(FilterRequest, AcceptsObjectAndArrayForms) {
  const Accepted cases[] = {
      {R"({"url":"http://a/x"})", "http://a/x", std::nullopt},
      {R"({"url":"u","device_id":null})", "u", std::nullopt},
      {R"({"url":"u","device_id":""})", "u", ""},
      {R"({"device_id":"d","url":"u"})", "u", "d"},
      // Other members are ignored, also when nested or given twice.
      {R"({"x":{"url":5,"y":[1,{"z":"}"}]},"x":1,"url":"u"})", "u", std::nullopt},
      // Escapes are decoded, in keys too.
      {R"({"\u0075rl":"a\"b\\c\u00e9\n"})", "a\"b\\c\xC3\xA9\n", std::nullopt},
      {" \n\t{ \"url\" : \"u\" } ", "u", std::nullopt},
      {R"(["u",null])", "u", std::nullopt},
      {R"([ "u" , "d" ])", "u", "d"},
      // Bytes after the value are not the record's concern.
      {R"({"url":"u"} trailing)", "u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_filter_request(c.body);
    // The streamed message is evaluated only when the assertion fails, so std::get never asks for
    // an error that is not there.
    ASSERT_TRUE(std::holds_alternative<FilterRequest>(read)) << std::get<FilterRequestError>(read).message;
    EXPECT_EQ(std::get<FilterRequest>(read).url, c.url);
    EXPECT_EQ(std::get<FilterRequest>(read).device_id, c.device);
  }
}

struct Refused {
  const char* body;
  Kind kind;
  const char* message;
};

TEST(FilterRequest, RefusesRecordsThatDoNotFitWithPosition) {
  // Columns count from 1 and mark how far reading had come. In {"url":5} the digit is at column 8;
  // null is reported at its last letter, column 11; an array or object is reported at column 7,
  // before its opening bracket. A duplicate is reported at the end of the second key, column 16,
  // before its value is read. An array needs both elements, though the second may be null, and a
  // third one is the only Syntax fault here.
  const Refused cases[] = {
      {"{}", Kind::Data, "missing field `url` at line 1 column 2"},
      {"{\"device_id\":\"d\",\n \"a\":1\n}", Kind::Data, "missing field `url` at line 3 column 1"},
      {R"({"url":5})", Kind::Data, "url: invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"url":-7})", Kind::Data, "url: invalid type: integer `-7`, expected a string at line 1 column 9"},
      {R"({"url":1.5})", Kind::Data, "url: invalid type: floating point `1.5`, expected a string at line 1 column 10"},
      {R"({"url":1e20})", Kind::Data, "url: invalid type: floating point `1e20`, expected a string at line 1 column 11"},
      {R"({"url":null})", Kind::Data, "url: invalid type: null, expected a string at line 1 column 11"},
      {R"({"url":true})", Kind::Data, "url: invalid type: boolean `true`, expected a string at line 1 column 11"},
      {R"({"url":[1]})", Kind::Data, "url: invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"url":{}})", Kind::Data, "url: invalid type: map, expected a string at line 1 column 7"},
      {R"({"url":"u","device_id":5})", Kind::Data,
       "device_id: invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"url":"a","url":"b"})", Kind::Data, "duplicate field `url` at line 1 column 16"},
      {R"({"device_id":null,"url":"a","device_id":"d"})", Kind::Data,
       "duplicate field `device_id` at line 1 column 39"},
      // The first fault in document order wins.
      {R"({"url":5,"url":"b"})", Kind::Data, "url: invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"("x")", Kind::Data, "invalid type: string \"x\", expected struct FilterRequest at line 1 column 3"},
      {R"("a\"\n")", Kind::Data,
       "invalid type: string \"a\\\"\\n\", expected struct FilterRequest at line 1 column 7"},
      {"5", Kind::Data, "invalid type: integer `5`, expected struct FilterRequest at line 1 column 1"},
      {"null", Kind::Data, "invalid type: null, expected struct FilterRequest at line 1 column 4"},
      {"false", Kind::Data, "invalid type: boolean `false`, expected struct FilterRequest at line 1 column 5"},
      {"[]", Kind::Data, "invalid length 0, expected struct FilterRequest with 2 elements at line 1 column 2"},
      {R"(["u"])", Kind::Data, "invalid length 1, expected struct FilterRequest with 2 elements at line 1 column 5"},
      {R"([5,"d"])", Kind::Data, "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(["u",7])", Kind::Data, "[1]: invalid type: integer `7`, expected a string at line 1 column 6"},
      {R"(["u","d","x"])", Kind::Syntax, "trailing characters at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_filter_request(c.body);
    ASSERT_TRUE(std::holds_alternative<FilterRequestError>(read));
    EXPECT_EQ(std::get<FilterRequestError>(read).kind, c.kind);
    EXPECT_EQ(std::get<FilterRequestError>(read).message, c.message);
  }
}

// The inputs break off after a brace, a key, a colon, a comma, inside nested arrays, inside a
// string and right after a backslash. The results are dropped because only a normal return
// matters.
TEST(FilterRequest, NeverReadsPastTheEndOfBrokenInput) {
  // The body check runs first, but the reader must stay within bounds regardless.
  for (const char* body : {"", "{", "{\"url\"", "{\"url\":", "[", "[\"u\"", "[\"u\",", "{\"a\":[[[[", "\"abc", "{\"url\":\"x\\"})
    (void)read_filter_request(body);
}

struct DomainCase {
  const char* url;
  const char* domain;
};

TEST(ExtractDomain, HostRule) {
  const DomainCase cases[] = {
      {"  HTTPS://Www.X.COM:443/p?q ", "www.x.com"},
      {"example.org/x:1", "example.org"},
      {"Example.ORG:8080", "example.org"},
      {"", ""},
      {" \t ", ""},
      {"a://b://c", "b"},
      {"http://[::1]/", "["},
      // The host also ends at "?", "#" and "\\", drops user information and one
      // trailing dot, so none of these walks past a lookup of "d.com".
      {"http://d.com?x", "d.com"},
      {"d.com#f", "d.com"},
      {"http://d.com\\p", "d.com"},
      {"http://user:pw@d.com/", "d.com"},
      {"http://a@b@d.com:1/", "d.com"},
      {"http://d.com./", "d.com"},
      {"http://\xC3\x89" "COLE.fr/", "\xC3\xA9" "cole.fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(extract_domain(c.url), c.domain);
  }
}

// Fixed results pin both the digest and the "req_" form, so identifiers cannot change unnoticed.
TEST(FilterRequestId, EightDigitsOfTheDigestOfTheUrlAsSent) {
  EXPECT_EQ(filter_request_id(""), "req_af1349b9");
  EXPECT_EQ(filter_request_id("abc"), "req_6437b3ac");
  // Surrounding spaces change the identifier but not the domain.
  EXPECT_NE(filter_request_id(" a"), filter_request_id("a"));
  // extract_domain trims its input while the identifier is taken from the untrimmed text, so one
  // domain can have several identifiers.
  EXPECT_EQ(extract_domain(" a"), extract_domain("a"));
}

}  // namespace
}  // namespace brindlewick::url_check
