#include "cruncher-web-crawl/parse_cost.h"

#include <string>
#include <unordered_map>

namespace parse_cost {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Elements that never stay open: void elements and those the parser closes when a
// sibling starts.
bool never_nests(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                       "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame", "p", "li", "dt",
                       "dd", "option", "optgroup", "tr", "td", "th", "rb", "rt", "rp", "rtc"});
}

// Elements whose content is text up to their end tag.
bool raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Position just after the end tag "</name" (any case) at or after `from`, or npos.
size_t skip_raw_text(std::string_view s, size_t from, std::string_view name) {
  for (size_t pos = s.find("</", from); pos != std::string_view::npos; pos = s.find("</", pos + 2)) {
    if (s.size() - pos - 2 < name.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(s[pos + 2 + k]) == name[k];
    if (same) return pos + 2 + name.size();
  }
  return std::string_view::npos;
}

}  // namespace

bool within_budget(std::string_view s, uint64_t budget) {
  uint64_t work = 0;
  uint64_t depth = 0;
  std::unordered_map<std::string, uint64_t> open;  // elements opened per tag name
  std::string name;
  size_t i = 0;
  const size_t n = s.size();
  while ((i = s.find('<', i)) != std::string_view::npos) {
    size_t j = i + 1;
    if (j >= n) break;
    if (s.compare(i, 4, "<!--") == 0) {
      const size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (s[j] == '!' || s[j] == '?') {
      const size_t end = s.find('>', j);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    const bool closing = s[j] == '/';
    if (closing) ++j;
    if (j >= n || !is_alpha(s[j])) {
      i = j;
      continue;
    }
    name.clear();
    while (j < n && !is_space(s[j]) && s[j] != '/' && s[j] != '>') name.push_back(lower(s[j++]));

    // Attributes up to the end of the tag, quoted values skipped whole.
    uint64_t attributes = 0;
    while (j < n && s[j] != '>') {
      if (is_space(s[j]) || s[j] == '/') {
        ++j;
        continue;
      }
      ++attributes;
      while (j < n && !is_space(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
      while (j < n && is_space(s[j])) ++j;
      if (j < n && s[j] == '=') {
        ++j;
        while (j < n && is_space(s[j])) ++j;
        if (j < n && (s[j] == '"' || s[j] == '\'')) {
          const size_t close = s.find(s[j], j + 1);
          j = close == std::string_view::npos ? n : close + 1;
        } else {
          while (j < n && !is_space(s[j]) && s[j] != '>') ++j;
        }
      }
    }
    i = j < n ? j + 1 : n;
    work += attributes * (attributes > 0 ? attributes - 1 : 0) / 2;

    if (closing) {
      auto it = open.find(name);
      if (it != open.end() && it->second > 0) {
        --it->second;
        --depth;
      }
    } else if (name == "plaintext") {
      break;  // the rest of the document is text
    } else if (raw_text(name)) {
      i = skip_raw_text(s, i, name);
      if (i == std::string_view::npos) break;
    } else if (!never_nests(name)) {
      ++depth;
      ++open[name];
      work += depth;
    }
    if (work > budget) return false;
  }
  return work <= budget;
}

}  // namespace parse_cost
