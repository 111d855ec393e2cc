// What one fetched page yields: title, meta description, headings, links and script
// sources, read from the page parsed as an HTML5 document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cruncher-web-crawl/bounded_parse.h"

namespace brindlewick::page_extract {

inline constexpr size_t kMaxLinks = 20;

struct PageExtract {
  std::string title;
  std::string meta_description;
  std::vector<std::string> headings;  // h1, h2, h3 in document order, trimmed
  std::vector<std::string> links;     // hrefs, runs of equal values collapsed, at most 20
  std::vector<std::string> scripts;   // every script src, duplicates kept
};

// Nullopt when the markup would cost the parser more than its budget (see parse_cost.h and
// bounded_parse.h), or when the headings nest so that their texts would be far larger
// than the page.
std::optional<PageExtract> extract(std::string_view html, const bounded_parse::Limits& limits = {});

}  // namespace brindlewick::page_extract
