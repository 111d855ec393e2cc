// Text helpers shared by modules.
#pragma once

#include <string>
#include <string_view>

namespace brindlewick::unicode_text {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
// Unicode lower-case mapping (full, locale-independent); invalid UTF-8 bytes are kept.
std::string to_lower(std::string_view s);
// to_lower appended to `out` (ASCII text never reaches ICU).
void append_lower(std::string& out, std::string_view s);
bool is_ascii(std::string_view s);
// ASCII-only lower case, for hosts and fixed words.
std::string ascii_lower(std::string_view s);
// Equality ignoring ASCII case only (header values, schemes, charset labels); other
// bytes compare exactly.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
bool is_valid_utf8(std::string_view s);

}  // namespace brindlewick::unicode_text
