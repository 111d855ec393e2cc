// Row digests: BLAKE3-256 of a pre-image text, as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "number_text.h"

namespace brindlewick::row_hash {

std::string blake3_hex(std::string_view bytes);
// The 64 digits appended to `out`, for writing straight into a column builder's text.
void append_blake3_hex(std::string& out, std::string_view bytes);
// The raw 32-byte digest.
std::array<uint8_t, 32> blake3_digest(std::string_view bytes);
// 64 lower-case hexadecimal digits of a raw digest.
void append_hex(std::string& out, const std::array<uint8_t, 32>& digest);

// Builds a pre-image by plain concatenation (or with a separator between fields):
//   row_hash::PreImage p;  p.text(id).text(url).integer(ts);  p.hex();
class PreImage {
 public:
  PreImage() { buf_.reserve(256); }
  explicit PreImage(std::string_view separator) : sep_(separator) { buf_.reserve(256); }

  PreImage& text(std::string_view v) { next(); buf_.append(v); return *this; }
  // A nullable text: an absent value enters as `absent` ("" or "null").
  PreImage& text_or(const std::optional<std::string_view>& v, std::string_view absent) {
    return text(v ? *v : absent);
  }
  PreImage& integer(uint64_t v) { next(); number_text::append_integer(buf_, v); return *this; }
  PreImage& number(double v) { next(); number_text::append_plain(buf_, v); return *this; }
  PreImage& boolean(bool v) { next(); buf_.append(v ? "true" : "false"); return *this; }

  const std::string& str() const { return buf_; }
  std::string hex() const { return blake3_hex(buf_); }
  void append_hex(std::string& out) const { append_blake3_hex(out, buf_); }
  // The row tail: the digest written as the next cell of a text column builder
  // (the `blake3_hash` column), without an intermediate string.
  template <class TextColumnBuilder>
  void append_hex_cell(TextColumnBuilder& column) const {
    append_hex(column.text());
    column.close_cell();
  }

 private:
  void next() {
    if (!sep_.empty() && !first_) buf_.append(sep_);
    first_ = false;
  }
  std::string buf_;
  std::string sep_;  // owned: a separator built from a temporary must not dangle
  bool first_ = true;
};

}  // namespace brindlewick::row_hash
