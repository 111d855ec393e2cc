/*
 * Compares two decoders of percent escapes: decode() leaves an escape it can't read as it stands,
 * while decode_strict() gives nullopt for the whole text.
 */
#include "percent_decode.h"

#include <gtest/gtest.h>

namespace brindlewick {

// In "%%41" the first '%' has no two hex digits after it, so it is kept and decoding goes on at
// the next character, giving "%A".
TEST(PercentDecode, Segments) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"ex%2Ecom", "ex.com"},
      {"a%2Fb", "a/b"},
      {"%20ex.com", " ex.com"},
      {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xFF"},
      {"a%00b", std::string("a\0b", 3)},
      {"a+b", "a+b"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"x%41", "xA"},
      {"%%41", "%A"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode::decode(in), out) << in;
}

TEST(PercentDecode, StrictRefusesAnUnreadableEscape) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a%2Fb", "a/b"},   {"%c3%a9", "\xC3\xA9"}, {"a+b", "a+b"}, {"", ""},
      {"%zz", std::nullopt}, {"%4", std::nullopt}, {"%", std::nullopt}, {"x%41%", std::nullopt},
      {"%%41", std::nullopt}, {"%4g", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode::decode_strict(in), out) << in;
}

}  // namespace brindlewick
