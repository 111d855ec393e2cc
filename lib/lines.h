// Line-wise reading of list texts without copying them. for_each: lines end at "\n", and
// a "\r" right before the "\n" (or at the very end) belongs to the line ending; a "\n" at
// the very end starts no further line. trim: White_Space trim, fast for ASCII ends.
#pragma once

#include <string_view>

#include "text.h"

namespace lines {

// text::trim with a fast path for the common line: ASCII white space is cut here, and
// ICU is asked only when a non-ASCII byte is at either end.
inline std::string_view trim(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80))
    return text::trim(s);
  return s;
}

template <class Fn>
void for_each(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

}  // namespace lines
