/*
 * Tests trimming, lower-casing, comparing and validating UTF-8 text. Trimming and full
 * lower-casing work on code points but keep bytes that are not valid UTF-8 as they are, so bad
 * input passes through them; is_valid_utf8() is the function that reports it. The ASCII forms
 * change the letters A to Z and leave other bytes alone.
 */
#include "unicode_text.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
  // A lone 0xA0 byte is not U+00A0, whose UTF-8 form is C2 A0. Likewise the ending 80 A8 is the
  // tail of U+2028 without its E2 lead, so trimming from the right must find a complete character
  // before it removes anything.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xc2\xa0", "x"},            // U+00A0 no-break space
      {"\xc2\x85x", "x"},                    // U+0085 next line
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},    // U+3000 ideographic space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},    // U+2028, U+2029
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // U+200B is not White_Space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},    // nor is the BOM
      {"\xe2\x80\x83x\xe2\x80\xaf", "x"},    // U+2003, U+202F
      // Bytes that are not valid UTF-8 are never white space.
      {" \xff ", "\xff"},
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"x\x80\xa8", "x\x80\xa8"},
      {"\xe2\x80", "\xe2\x80"},
      {"\xc0\xa0x", "\xc0\xa0x"},            // overlong space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_text::trim(c.in), c.out) << c.in;
  }
}

TEST(TextLower, FullUnicodeMapping) {
  // The result can differ in length: U+0130 grows from two bytes to three, and U+1E9E shrinks from
  // three to two. Sigma depends on its place, so the first one in the word becomes CF 83 and the
  // last one CF 82. The literal "AB\xff" "CD" is split because the hex escape would otherwise take
  // C and D as further digits.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Gambling", "gambling"},
      {"ABC-123_XYZ", "abc-123_xyz"},
      {"\xc3\x80\xc3\x89", "\xc3\xa0\xc3\xa9"},                      // ÀÉ
      {"\xc4\xb0", "i\xcc\x87"},                                     // İ -> i + U+0307
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},      // final sigma
      {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},      // ПРИ
      {"\xe1\xba\x9e", "\xc3\x9f"},                                  // ẞ -> ß
      // Invalid bytes are kept as they are, the rest still lower-cased.
      {"AB\xff" "CD", "ab\xff" "cd"},
      {"\xc3\x80\xc0\xaf" "X", "\xc3\xa0\xc0\xaf" "x"},
      {"A\xed\xa0\x80Z", "a\xed\xa0\x80z"},
      {"\xe2\x82", "\xe2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_text::to_lower(c.in), c.out) << c.in;
  }
}

TEST(TextLower, AsciiOnlyLeavesOtherBytes) {
  EXPECT_EQ(unicode_text::ascii_lower("WWW.Example.COM"), "www.example.com");
  // The two bytes of the accented capital stay as they are, though to_lower() would change them;
  // the Z behind them is still lowered.
  EXPECT_EQ(unicode_text::ascii_lower("\xc3\x80Z"), "\xc3\x80z");
}

TEST(TextIequals, AsciiCaseOnly) {
  // '[' and '{', like '@' and '`', differ by 0x20 just as 'A' and 'a' do, so a comparison that
  // simply ignored that bit would wrongly call them equal.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"HTTP", "http", true}, {"", "", true},
      {"utf-8", "UTF-8", true},              {"utf8", "utf-8", false}, {"a", "ab", false},
      {"\xc3\x80", "\xc3\xa0", false},       {"[", "{", false},      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextUtf8, StrictValidation) {
  // The rows pair up around the limits: ED 9F BF is the last code point before the surrogates and
  // passes, ED A0 80 is the first surrogate and fails; F4 8F BF BF passes and F4 90 80 80, one
  // code point higher, fails. The range allowed for a second byte therefore depends on the lead
  // byte.
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {std::string("\x00", 1), true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\xed\x9f\xbf", true},        // U+D7FF
      {"\xee\x80\x80", true},        // U+E000
      {"\xc0\xaf", false},           // overlong '/'
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},       // overlong
      {"\xe0\x9f\xbf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xa0\x80", false},       // surrogate U+D800
      {"\xed\xbf\xbf", false},       // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},   // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},               // truncated
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},       // bad continuation
      {"a\xf0\x9f\x98", false},
  };
  for (const auto& c : cases) {
    // PrintToString() escapes the bytes, which keeps a failure message readable when the input is
    // not valid text.
    EXPECT_EQ(unicode_text::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
  }
}

}  // namespace

}  // namespace brindlewick
