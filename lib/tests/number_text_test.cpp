/*
 * Checks how doubles and integers become text, and how text becomes a bounded unsigned integer.
 * The double cases compare plain() with the shortest decimal digits that give the same double
 * back, written out with zeros in place of an exponent, while the append forms add to a string the
 * caller already holds. Reading is tested by a table whose rows pair a text with the largest value
 * allowed, and with either the number expected or nullopt for a refusal.
 */
#include "number_text.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

TEST(NumberTextPlain, ShortestDigitsWithoutExponent) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1.0, "1"},
      {100.0, "100"},
      {0.95, "0.95"},
      {0.5, "0.5"},
      {1e21, "1" + std::string(21, '0')},
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Shortest digits, not the exact binary expansion that a fixed layout gives.
      {1e23, "1" + std::string(23, '0')},
      {DBL_MAX, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_text::plain(c.value), c.text) << c.text;
  }
}

TEST(NumberTextPlain, NonFinite) {
  EXPECT_EQ(number_text::plain(std::nan("")), "NaN");
  EXPECT_EQ(number_text::plain(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(number_text::plain(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumberTextPlain, AppendsToExistingText) {
  std::string out = "x";
  number_text::append_plain(out, 2.0);
  // The braces fix the argument's type, unsigned here and signed for the 0 below. The pieces run
  // together without separators: "x", 2, 18446744073709551615, -9223372036854775808, 0.
  number_text::append_integer(out, uint64_t{18446744073709551615u});
  // The smallest int64_t has no positive counterpart in its type, so code that negated it first
  // would overflow.
  number_text::append_integer(out, std::numeric_limits<int64_t>::min());
  number_text::append_integer(out, int64_t{0});
  EXPECT_EQ(out, "x218446744073709551615-92233720368547758080");
}

}  // namespace

TEST(NumberTextReadUnsigned, PlusDigitsUpToTheMaximum) {
  constexpr uint64_t kU64 = UINT64_MAX, kU32 = UINT32_MAX, kI32 = INT32_MAX;
  // The limit is inclusive: with max 5, "5" is read and "6" refused. Length alone can't decide:
  // "018446744073709551615" has 21 characters and is still the 64-bit maximum, while
  // "99999999999999999999" has as many digits as that maximum and is too large.
  const struct {
    std::string_view text;
    uint64_t max;
    // nullopt keeps a refused text apart from one that reads as 0, such as "+000".
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", kU64, 0},
      {"42", kU64, 42},
      {"+42", kU64, 42},
      {"007", kU64, 7},
      {"+000", kU64, 0},
      {"18446744073709551615", kU64, kU64},
      {"018446744073709551615", kU64, kU64},
      {"18446744073709551616", kU64, std::nullopt},
      {"99999999999999999999", kU64, std::nullopt},
      {"184467440737095516150", kU64, std::nullopt},
      {"4294967295", kU32, kU32},
      {"+4294967295", kU32, kU32},
      {"4294967296", kU32, std::nullopt},
      {"2147483647", kI32, kI32},
      {"2147483648", kI32, std::nullopt},
      {"5", 5, 5},
      {"6", 5, std::nullopt},
      {"0", 0, 0},
      {"9", 0, std::nullopt},
      // Nothing but one '+' and digits.
      {"", kU64, std::nullopt},
      {"+", kU64, std::nullopt},
      {"++1", kU64, std::nullopt},
      {"-1", kU64, std::nullopt},
      {"-0", kU64, std::nullopt},
      {"+-1", kU64, std::nullopt},
      {" 1", kU64, std::nullopt},
      {"1 ", kU64, std::nullopt},
      {"1.0", kU64, std::nullopt},
      {"1e3", kU64, std::nullopt},
      {"0x10", kU64, std::nullopt},
      {"\xd9\xa3", kU64, std::nullopt},  // a non-ASCII digit
      {std::string_view("1\0", 2), kU64, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_text::read_unsigned(c.text, c.max), c.value) << "'" << c.text << "' max " << c.max;
  }
}

}  // namespace brindlewick
