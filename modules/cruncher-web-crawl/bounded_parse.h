// The HTML parser run under bounds that hold whatever the markup. Every block the parser
// allocates is counted and kept on a list owned by the document: the parse is abandoned
// when the blocks it holds pass a memory cap or the clock passes a deadline, and the tree
// is released block by block, never through the parser's own free, which recurses once
// per level of nesting and overflows the stack on a few hundred thousand nested elements.
// The cost pre-scan (parse_cost.h) refuses most costly markup before the parse starts;
// these bounds hold for whatever the pre-scan misjudges.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <gumbo.h>

namespace brindlewick::bounded_parse {

struct Limits {
  // Together about what the parser holds for a few megabytes of ordinary markup, and a
  // deadline that leaves the crawl answering within two seconds of its fetch.
  size_t max_bytes = size_t{256} << 20;
  std::chrono::steady_clock::duration max_time = std::chrono::milliseconds(1500);
};

struct Arena;
struct ArenaDeleter {
  void operator()(Arena* arena) const;
};

// The parsed tree; it points into the markup, which must outlive it.
struct Document {
  std::unique_ptr<Arena, ArenaDeleter> arena;
  GumboOutput* output = nullptr;
};

// Nullopt when the parse passed a limit.
std::optional<Document> parse(std::string_view html, const Limits& limits = {});

}  // namespace brindlewick::bounded_parse
