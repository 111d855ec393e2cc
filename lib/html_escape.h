// Escaping of values that a page inserts into its HTML. Text without the five special
// characters comes out unchanged, so pages keep their exact bytes for ordinary values.
#pragma once

#include <string>
#include <string_view>

#include "json_write.h"

namespace brindlewick::html_escape {

// For element text and for attribute values in single or double quotes:
// & < > " ' become &amp; &lt; &gt; &quot; &#39;. Other bytes are copied as they are.
inline void append_escaped(std::string& out, std::string_view text) {
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(plain_from, i - plain_from));
    out.append(entity);
    plain_from = i + 1;
  }
  out.append(text.substr(plain_from));
}

inline std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// The characters between the quotation marks of a script string literal that stands
// in an HTML attribute (onclick='f("…")'): escaped as a JSON string first, so the text
// cannot end the literal, then for the attribute, so it cannot end the attribute.
inline void append_script_string_in_attribute(std::string& out, std::string_view text) {
  append_escaped(out, json_write::escaped(text));
}

}  // namespace brindlewick::html_escape
