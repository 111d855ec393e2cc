#include "number_text.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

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
  number_text::append_integer(out, uint64_t{18446744073709551615u});
  number_text::append_integer(out, std::numeric_limits<int64_t>::min());
  number_text::append_integer(out, int64_t{0});
  EXPECT_EQ(out, "x218446744073709551615-92233720368547758080");
}

}  // namespace
