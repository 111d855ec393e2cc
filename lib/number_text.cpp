/*
 * Writes numbers as decimal text and reads unsigned settings back. For a finite double,
 * shortest_digits splits the std::to_chars output into sign, digits and exponent, and append_plain
 * places the zeros and the decimal point from those three parts. The functions that take `out` add
 * to its end and keep what it already holds.
 */
#include "number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brindlewick::number_text {

ShortestDigits shortest_digits(double value) {
  // to_chars in scientific form yields the shortest round-trip digits as
  // "-d.ddde+XX"; `fixed` would give the exact (long) expansion of large values.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  if (p < res.ptr && *p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    // The point is dropped, so 1.25e+01 leaves the digits "125"; a double needs at most 17 of
    // them, which fits digits[24].
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p < res.ptr) {
    ++p;  // 'e'
    const bool neg_exp = *p == '-';
    ++p;  // sign
    int e = 0;
    for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
    d.exponent = neg_exp ? -e : e;
  }
  return d;
}

void append_plain(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  // Negative zero keeps its sign and comes out as "-0".
  if (d.negative) out.push_back('-');
  const int n = d.count;
  const int e = d.exponent;
  // 1e-7 has the digit "1" and e = -7, so six zeros follow "0." before it.
  if (e < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(d.digits, n);
  } else if (e >= n - 1) {
    // No digit falls after the point: 1e21 has n = 1 and e = 21, so 21 zeros follow the "1".
    out.append(d.digits, n);
    out.append(static_cast<size_t>(e - (n - 1)), '0');
  } else {
    // 12.5 has the digits "125" and e = 1: two digits go before the point, one after.
    out.append(d.digits, e + 1);
    out.push_back('.');
    out.append(d.digits + e + 1, n - (e + 1));
  }
}

std::string plain(double value) {
  std::string out;
  append_plain(out, value);
  return out;
}

void append_integer(std::string& out, uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_integer(std::string& out, int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::optional<uint64_t> read_unsigned(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. With max 255 and "256", value is 25 at the
    // 6, and (255 - 6) / 10 = 24 rejects it. The first test keeps max - digit from wrapping when
    // max is below 9.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;  // value * 10 + digit > max
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace brindlewick::number_text
