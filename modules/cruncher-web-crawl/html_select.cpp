/*
 * Compiles a short selector text into a list of compounds and tests tree nodes against it. compile
 * splits the text at commas and rejects the whole selector if one group fails to parse. Both
 * for_each_match and text_of run on walk, which keeps its own stack of nodes and stops as soon as
 * its callback returns false. The views handed out point into the tree or static names, so they
 * must not outlive it.
 */
#include "cruncher-web-crawl/html_select.h"

#include <cstdint>
#include <cstring>

namespace brindlewick::html_select {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Consumes the name from the front of the caller's view, leaving it at the first character that
// cannot belong to a name; an empty result means there was no name.
std::string take_name(std::string_view& s) {
  std::string name;
  while (!s.empty() && is_name_char(s.front())) {
    name.push_back(lower(s.front()));
    s.remove_prefix(1);
  }
  return name;
}

// For "meta[name='description']" the tag takes "meta", the brackets are stripped, the attribute
// takes "name", and the value loses its quotes to give "description".
std::optional<Compound> compile_compound(std::string_view s) {
  Compound c;
  c.tag = take_name(s);
  // A group needs a tag, so "[src]" alone fails, and so does "a," because of its empty second
  // group.
  if (c.tag.empty()) return std::nullopt;
  if (s.empty()) return c;
  if (s.front() != '[' || s.back() != ']') return std::nullopt;
  // The two bracket tests above can only both pass on at least two characters, so the subtraction
  // cannot wrap.
  s = s.substr(1, s.size() - 2);
  c.attr = take_name(s);
  if (c.attr->empty()) return std::nullopt;
  if (s.empty()) return c;
  if (s.front() != '=') return std::nullopt;
  s.remove_prefix(1);
  // The length test keeps a lone quote from serving as both opening and closing one. Quotes may
  // enclose an empty value.
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
    c.value = std::string(s.substr(1, s.size() - 2));
  } else {
    // An unquoted value must consist of name characters to its end, and unlike a name it keeps its
    // case.
    std::string_view rest = s;
    std::string bare;
    while (!rest.empty() && is_name_char(rest.front())) {
      bare.push_back(rest.front());
      rest.remove_prefix(1);
    }
    if (bare.empty() || !rest.empty()) return std::nullopt;
    c.value = bare;
  }
  return c;
}

// For an unknown tag the result points into scratch, which must outlive it. The name is cut from
// the original markup and lower-cased, so "<My-Tag id=x>" gives "my-tag".
std::string_view tag_name(const GumboElement& element, std::string& scratch) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  scratch.assign(piece.data, piece.length);
  for (char& ch : scratch) ch = lower(ch);
  return scratch;
}

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Pre-order walk; template children are skipped.
template <class Visit>
void walk(const GumboNode* root, Visit&& visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (!visit(node)) return;
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT)
      children = &node->v.document.children;
    else if (node->type == GUMBO_NODE_ELEMENT)
      children = &node->v.element.children;
    if (children == nullptr) continue;
    // Children are pushed last to first, so the first child is popped next and document order
    // holds.
    for (unsigned i = children->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
}

}  // namespace

std::optional<Selector> compile(std::string_view text) {
  Selector selector;
  while (true) {
    const size_t comma = text.find(',');
    auto compound = compile_compound(trim_ascii(text.substr(0, comma)));
    if (!compound) return std::nullopt;
    selector.push_back(std::move(*compound));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return selector;
}

std::optional<std::string_view> attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
  if (a == nullptr) return std::nullopt;
  return std::string_view(a->value);
}

bool matches(const Selector& selector, const GumboElement& element) {
  std::string scratch;
  const std::string_view tag = tag_name(element, scratch);
  for (const Compound& c : selector) {
    if (c.tag != tag) continue;
    if (!c.attr) return true;
    auto v = attribute(element, c.attr->c_str());
    if (v && (!c.value || *v == *c.value)) return true;
  }
  return false;
}

void for_each_match(const GumboNode* root, const Selector& selector,
                    const std::function<bool(const GumboNode*)>& visit) {
  walk(root, [&](const GumboNode* node) {
    // The node's contents are a union, so the type is checked before the element is read.
    if (!is_element(node) || !matches(selector, node->v.element)) return true;
    return visit(node);
  });
}

std::string text_of(const GumboNode* node) {
  // With the largest possible budget the result is taken to be present, which the dereference
  // below relies on.
  size_t unlimited = SIZE_MAX;
  return *text_of(node, unlimited);
}

std::optional<std::string> text_of(const GumboNode* node, size_t& budget) {
  std::string out;
  bool within = true;
  walk(node, [&](const GumboNode* n) {
    size_t cost = 1;
    const bool is_text = n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
    std::string_view text;
    if (is_text) {
      text = n->v.text.text;
      cost += text.size();
    }
    // Compared before subtracting, so the unsigned budget cannot wrap. With 5 units left, a
    // "hello" node costs 6 and fails; the budget drops to 0, so a later call sharing it fails at
    // its first node.
    if (cost > budget) {
      budget = 0;
      within = false;
      return false;
    }
    budget -= cost;
    out.append(text);
    return true;
  });
  if (!within) return std::nullopt;
  return out;
}

}  // namespace brindlewick::html_select
