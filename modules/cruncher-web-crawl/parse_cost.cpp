#include "cruncher-web-crawl/parse_cost.h"

#include <string>
#include <unordered_map>

namespace brindlewick::parse_cost {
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

// Elements whose content is text up to their end tag, in HTML content.
bool raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Elements the parser keeps on its list of active formatting elements.
bool formatting(std::string_view name) {
  return one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

bool starts_foreign_content(std::string_view name) { return name == "svg" || name == "math"; }

// Inside <svg> or <math>, these take their content as HTML again.
bool integration_point(std::string_view name) {
  return one_of(name, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

// In foreign content most tags nest, void and table tags included; these leave it and are
// read as HTML, where they never stay open.
bool leaves_foreign_without_nesting(std::string_view name) {
  return one_of(name, {"br", "embed", "hr", "img", "meta", "p", "li", "dd", "dt"});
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

// Position just after the comment opened at `open` ("<!--"), or npos when it runs to the
// end. "<!-->" and "<!--->" are whole comments; "--!>" ends one as "-->" does.
size_t skip_comment(std::string_view s, size_t open) {
  const size_t body = open + 4;
  if (s.compare(body, 1, ">") == 0) return body + 1;
  if (s.compare(body, 2, "->") == 0) return body + 2;
  for (size_t pos = s.find("--", body); pos != std::string_view::npos; pos = s.find("--", pos + 1)) {
    if (s.compare(pos + 2, 1, ">") == 0) return pos + 3;
    if (s.compare(pos + 2, 2, "!>") == 0) return pos + 4;
  }
  return std::string_view::npos;
}

}  // namespace

bool within_budget(std::string_view s, uint64_t budget) {
  uint64_t work = 0;
  uint64_t depth = 0;
  std::unordered_map<std::string, uint64_t> open;  // elements opened per tag name
  // Foreign content (<svg>, <math>) is read by other rules: no raw text, self-closing tags,
  // and HTML again inside integration points. Where the scan cannot tell which rules the
  // parser is using, it counts the costlier reading.
  uint64_t foreign_open = 0;      // <svg>/<math> seen opened and not closed
  uint64_t integration_open = 0;  // integration points open inside them
  // A tag opened inside an integration point may be HTML, which an end tag of foreign
  // content does not close: from then on the scan stays in foreign content.
  bool html_in_foreign = false;
  // While a formatting element may be on the parser's list, every character of text
  // makes it look the element up in the stack of open elements, from the bottom, without
  // allocating anything (so the parse's deadline is not checked in between).
  uint64_t formatting_open = 0;
  auto charge_text = [&](size_t bytes) {
    if (formatting_open > 0) work += bytes * depth;
  };
  std::string name;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const size_t lt = s.find('<', i);
    charge_text((lt == std::string_view::npos ? n : lt) - i);
    if (work > budget) return false;
    if (lt == std::string_view::npos) break;
    i = lt;
    size_t j = i + 1;
    if (j >= n) break;
    if (s.compare(i, 4, "<!--") == 0) {
      const size_t end = skip_comment(s, i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
      // Unclosed, the rest is one comment, unless the parser is reading raw text the scan
      // read as markup.
      if (foreign_open == 0) break;
      i += 4;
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
      charge_text(j - i);  // "<" and "</" not starting a tag are text
      i = j;
      continue;
    }
    name.clear();
    while (j < n && !is_space(s[j]) && s[j] != '/' && s[j] != '>') name.push_back(lower(s[j++]));

    // Attributes up to the end of the tag, quoted values skipped whole.
    uint64_t attributes = 0;
    bool self_closing = false;  // "/>" ends the tag
    while (j < n && s[j] != '>') {
      self_closing = s[j] == '/';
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

    bool nests = false;
    if (closing) {
      auto it = open.find(name);
      if (it != open.end() && it->second > 0) {
        --it->second;
        --depth;
        if (formatting(name)) --formatting_open;
        if (foreign_open > 0) {
          if (starts_foreign_content(name) && !html_in_foreign) --foreign_open;
          else if (integration_point(name) && integration_open > 0) --integration_open;
          if (foreign_open == 0) integration_open = 0;
        }
      }
    } else if (foreign_open > 0) {
      if (integration_open > 0) html_in_foreign = true;
      const bool surely_foreign = integration_open == 0 && !html_in_foreign;
      nests = !leaves_foreign_without_nesting(name) && !(self_closing && surely_foreign);
      if (nests && starts_foreign_content(name)) ++foreign_open;
      if (nests && integration_point(name)) ++integration_open;
    } else if (starts_foreign_content(name)) {
      nests = !self_closing;
      if (nests) ++foreign_open;
    } else if (raw_text(name)) {
      // Unclosed, the rest of the page is text to the parser; the scan reads it on as
      // markup all the same, as it cannot be sure the parser is not in foreign content.
      const size_t end = skip_raw_text(s, i, name);
      if (end != std::string_view::npos) i = end;
    } else {
      nests = !never_nests(name);
    }
    if (nests) {
      ++depth;
      ++open[name];
      work += depth;
      if (formatting(name)) ++formatting_open;
    }
    if (work > budget) return false;
  }
  return work <= budget;
}

}  // namespace brindlewick::parse_cost
