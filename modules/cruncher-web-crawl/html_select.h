// A small CSS selector matcher over a gumbo tree, for the few selectors the crawler
// uses: comma groups of type selectors, each with at most one attribute test, presence
// ("script[src]") or exact, case-sensitive equality ("meta[name='description']").
// Matches come in document order, each element once; template contents are not part
// of the document, as in a DOM.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

namespace brindlewick::html_select {

struct Compound {
  std::string tag;                   // lower case
  std::optional<std::string> attr;   // lower case
  std::optional<std::string> value;  // compared exactly
};
using Selector = std::vector<Compound>;  // matches when any compound matches

// Nullopt for anything outside the supported grammar.
std::optional<Selector> compile(std::string_view text);

bool matches(const Selector& selector, const GumboElement& element);

// Calls `visit` for every matching element node under `root` in document order; `visit`
// returns false to stop early. Iterative, so deep documents cannot exhaust the stack.
void for_each_match(const GumboNode* root, const Selector& selector,
                    const std::function<bool(const GumboNode*)>& visit);

// All descendant text (text, white space and CDATA nodes) in document order.
std::string text_of(const GumboNode* node);

// text_of, charged against `budget`: one unit per node visited and per byte of text.
// Nullopt, with the budget spent, when it runs out. Nested elements are each walked
// whole, so texts of many nested matches can cost the square of the page.
std::optional<std::string> text_of(const GumboNode* node, size_t& budget);

// The value of the attribute `name`, or nullopt when the element has none.
std::optional<std::string_view> attribute(const GumboElement& element, const char* name);

}  // namespace brindlewick::html_select
