// A cheap pre-scan of markup that bounds what the HTML parser will spend on it. The
// gumbo parser is quadratic in three places: every start tag scans the stack of open
// elements (so deeply nested markup costs depth squared), every attribute is checked
// against the tag's earlier ones, and every character of text under an open formatting
// element looks that element up in the stack. 100,000 nested <div> tags or one tag with
// 100,000 attributes keep it busy for minutes, far past the fetch's time limit, while
// the page fits the body size limit many times over. The scan over-estimates both
// costs (an end tag only closes an element the scan saw opened; elements the parser
// closes by itself do not count) and refuses markup above the budget. Inside <svg> and
// <math> the parser reads tags by other rules (no raw text, most tags nest, HTML again in
// integration points); where the scan cannot tell which rules apply it counts the costlier
// reading. Whatever it misjudges is still bounded by the parse's own limits
// (bounded_parse.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlewick::parse_cost {

// About a second of parser work; ordinary pages, large ones included, stay far below.
inline constexpr uint64_t kBudget = 200'000'000;

bool within_budget(std::string_view markup, uint64_t budget = kBudget);

}  // namespace brindlewick::parse_cost
