// Line-wise reading of list texts without copying them. for_each: lines end at "\n", and
// a "\r" right before the "\n" (or at the very end) belongs to the line ending; a "\n" at
// the very end starts no further line.
#pragma once

#include <string_view>

namespace brindlewick::line_split {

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

}  // namespace brindlewick::line_split
