// Number texts of row-hash pre-images: integers in decimal; doubles in the shortest
// digits that read back to the same value, laid out in plain notation, never with an
// exponent and without a decimal point when whole (1, 0.95, 0.0000001, 1e21 as 22 digits).
// Also the one reader of unsigned decimal settings ("+digits").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlewick::number_text {

void append_plain(std::string& out, double value);  // NaN, inf, -inf written as such
std::string plain(double value);
void append_integer(std::string& out, uint64_t value);
void append_integer(std::string& out, int64_t value);

// The shortest decimal digits that read back to a finite double: value =
// (negative ? -1 : 1) * 0.d1d2...dn * 10^(exponent + 1), i.e. `exponent` is the power
// of ten of the first digit. Zero has the single digit '0' and exponent 0.
struct ShortestDigits {
  bool negative = false;
  int count = 0;
  int exponent = 0;
  char digits[24] = {};
};
// Only for finite values.
ShortestDigits shortest_digits(double value);

// An unsigned decimal setting: an optional single '+', then one or more ASCII digits
// (leading zeros allowed) whose value is at most `max`. Anything else is nothing: the
// empty text, a lone '+', a '-', white space, any other byte, or a larger value.
std::optional<uint64_t> read_unsigned(std::string_view text, uint64_t max = UINT64_MAX);

}  // namespace brindlewick::number_text
