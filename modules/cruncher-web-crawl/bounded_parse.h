// The HTML parser run under bounds that hold whatever the markup. Every block the parser
// allocates is counted and kept on a list owned by the document: the parse is abandoned
// when the blocks it holds pass a memory cap or the server's memory budget refuses them,
// or when the thread has spent its CPU time or the clock passes a generous deadline; the
// tree is released block by block, never through the parser's own free, which recurses
// once per level of nesting and overflows the stack on a few hundred thousand nested
// elements. The cost pre-scan (parse_cost.h) refuses most costly markup before the parse
// starts; these bounds hold for whatever the pre-scan misjudges.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <gumbo.h>

#include "memory_budget.h"

namespace brindlewick::bounded_parse {

// What the parser holds, measured with this allocator (blocks, their headers and
// malloc's): about 2 bytes per byte of plain text or script, 25 to 40 per byte of
// ordinary markup (blocks of text with classes and links, tables), and up to 100 per byte
// of the densest (a page of "<p>" or "<a>": an element every three bytes). 64 MiB parses
// 1.6 MiB of ordinary markup, more where the page is mostly text or script; front pages
// are mostly far smaller. A larger page counts as unreadable. Two such parses fit the
// 160 MiB budget at once, beside the pages they read.
inline constexpr size_t kMaxParseBytes = size_t{64} << 20;

struct Limits {
  size_t max_bytes = kMaxParseBytes;
  // The work a parse may do, measured on this thread's CPU clock so that a busy machine
  // does not refuse ordinary pages: a few times what the pre-scan's budget allows.
  std::chrono::nanoseconds max_cpu_time = std::chrono::milliseconds(1500);
  // A backstop for the answer's sake, should the thread get no CPU at all.
  std::chrono::steady_clock::duration max_wall_time = std::chrono::seconds(30);
  // What the parse's blocks are reserved from, in steps, as the parse grows.
  memory_budget::Budget* budget = &memory_budget::process();
};

struct Arena;
struct ArenaDeleter {
  void operator()(Arena* arena) const;
};

// The parsed tree; it points into the markup, which must outlive it. Its blocks hold
// their reservation of the budget until the document goes.
struct Document {
  std::unique_ptr<Arena, ArenaDeleter> arena;
  GumboOutput* output = nullptr;
};

// Nullopt when the parse passed a limit or the budget refused it (a busy refusal is
// reported by the budget).
std::optional<Document> parse(std::string_view html, const Limits& limits = {});

// The CPU time this thread has spent.
std::chrono::nanoseconds thread_cpu_time();

}  // namespace brindlewick::bounded_parse
