/*
 * Pins down the checks a JSON request body goes through: which content types count as JSON, what
 * parsing yields, and the exact plain-text refusals with their statuses. read_json_body returns
 * either a rejection Response or the parsed value, so the parse test settles which one it holds
 * before looking inside.
 */
#include "http/json_body.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

TEST(JsonContentType, AcceptsJsonAndPlusJsonOnly) {
  // The near misses mark the edges: application/ld+json passes but application/+json has nothing
  // before the plus, and text after the type is accepted only behind a semicolon. A missing header
  // and an empty one are separate cases.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"APPLICATION/Json", true},
      {"  application/json  ", true},
      {"application/ld+json", true},
      {"application/vnd.api+json; ext=1", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/xml", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/+json", false},
      {"application", false},
      {"application/", false},
      {"application/json garbage", false},
      {"application/json\xc3\xa9", false},
      {"application /json", false},
  };
  for (const auto& [value, expected] : cases) {
    // A missing header is nullopt, which must not be dereferenced, so it gets a name of its own.
    SCOPED_TRACE(value ? std::string(*value) : "(missing)");
    EXPECT_EQ(http::is_json_content_type(value), expected);
  }
}

TEST(JsonBody, ParseErrorsAreFixedPrefixPlainText) {
  auto r = http::read_json_body("[1,");
  auto* rejected = std::get_if<http::Response>(&r);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->status, 400);
  EXPECT_EQ(rejected->content_type, http::kTextType);
  // rfind starting at 0 can only match at the very beginning, so this tests the prefix and leaves
  // the wording after it open.
  EXPECT_EQ(rejected->body.rfind("Failed to parse the request body as JSON: ", 0), 0u);

  // Parsing ends after the first complete value, so the text behind [1] is ignored rather than
  // refused.
  auto ok = http::read_json_body(" [1] trailing");
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(ok));
  EXPECT_EQ(std::get<nlohmann::json>(ok), nlohmann::json::array({1}));
}

TEST(JsonBody, FixedRejections) {
  EXPECT_EQ(http::too_large_response().status, 413);
  EXPECT_EQ(http::too_large_response().body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(http::unsupported_type_response().status, 415);
  EXPECT_EQ(http::unsupported_type_response().body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(http::unsupported_type_response().content_type, "text/plain; charset=utf-8");
}

}  // namespace

}  // namespace brindlewick
