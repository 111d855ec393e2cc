#include "percent_decode.h"

namespace brindlewick::percent_decode {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes into `out`; false at the first "%" without two hexadecimal digits after it
// when `strict`, which leaves `out` partly written.
bool decode_into(std::string& out, std::string_view segment, bool strict) {
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '%') {
      const int hi = i + 2 < segment.size() ? hex_value(segment[i + 1]) : -1;
      const int lo = i + 2 < segment.size() ? hex_value(segment[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (strict) return false;
    }
    out += c;
  }
  return true;
}

}  // namespace

std::string decode(std::string_view segment) {
  std::string out;
  decode_into(out, segment, /*strict=*/false);
  return out;
}

std::optional<std::string> decode_strict(std::string_view segment) {
  std::string out;
  if (!decode_into(out, segment, /*strict=*/true)) return std::nullopt;
  return out;
}

}  // namespace brindlewick::percent_decode
