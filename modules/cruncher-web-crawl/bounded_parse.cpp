#include "cruncher-web-crawl/bounded_parse.h"

#include <time.h>

#include <csetjmp>
#include <cstdlib>

namespace brindlewick::bounded_parse {

// Blocks are linked through a header in front of each, so that a free is O(1) and the
// whole tree can be released without walking it.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
};

struct Arena {
  BlockHeader blocks{&blocks, &blocks, 0};  // circular list with a sentinel
  size_t held_bytes = 0;  // blocks with their headers and malloc's own
  size_t max_bytes = 0;
  std::chrono::nanoseconds cpu_deadline{};
  std::chrono::steady_clock::time_point wall_deadline;
  unsigned allocations_since_clock = 0;
  // Reserved in steps ahead of held_bytes; never shrinks before the document goes.
  std::optional<memory_budget::GrowingReservation> hold;
  // Where an allocation over a limit leaves the parser: it holds no resource but what it
  // allocated here, so abandoning its frames loses nothing.
  std::jmp_buf escape;
};

namespace {

constexpr unsigned kAllocationsPerClockRead = 32;
// malloc's own header and rounding per block.
constexpr size_t kMallocOverhead = 16;
// A step of the budget's reservation: the counter is touched once per megabyte of tree.
constexpr size_t kBudgetStep = size_t{1} << 20;

[[noreturn]] void abandon(Arena* arena) { std::longjmp(arena->escape, 1); }

bool past_deadline(const Arena& arena) {
  return thread_cpu_time() >= arena.cpu_deadline || std::chrono::steady_clock::now() > arena.wall_deadline;
}

// Whether the budget's reservation covers `bytes`. The parser is C: nothing may unwind
// through it, so a throw on the way (out of memory while the refusal is reported) is a
// refusal like any other.
bool covered(Arena& arena, size_t bytes) noexcept {
  try {
    return !arena.hold->cover(bytes);
  } catch (...) {
    return false;
  }
}

void* allocate(void* user, size_t size) {
  auto* arena = static_cast<Arena*>(user);
  if (size > arena->max_bytes) abandon(arena);
  const size_t taken = size + sizeof(BlockHeader) + kMallocOverhead;
  if (taken > arena->max_bytes - arena->held_bytes) abandon(arena);
  if (++arena->allocations_since_clock == kAllocationsPerClockRead) {
    arena->allocations_since_clock = 0;
    if (past_deadline(*arena)) abandon(arena);
  }
  if (arena->held_bytes + taken > arena->hold->bytes() && !covered(*arena, arena->held_bytes + taken))
    abandon(arena);
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) abandon(arena);
  header->size = size;
  header->prev = &arena->blocks;
  header->next = arena->blocks.next;
  arena->blocks.next->prev = header;
  arena->blocks.next = header;
  arena->held_bytes += taken;
  return header + 1;
}

void deallocate(void* user, void* block) {
  if (block == nullptr) return;
  auto* arena = static_cast<Arena*>(user);
  auto* header = static_cast<BlockHeader*>(block) - 1;
  header->prev->next = header->next;
  header->next->prev = header->prev;
  arena->held_bytes -= header->size + sizeof(BlockHeader) + kMallocOverhead;
  std::free(header);
}

// Kept apart from parse() so that no object with a destructor lives in the frame that
// longjmp returns to.
GumboOutput* run_parser(Arena* arena, const char* html, size_t size) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = allocate;
  options.deallocator = deallocate;
  options.userdata = arena;
  options.max_errors = 0;  // each recorded error copies the open-element stack
  if (setjmp(arena->escape) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html, size);
}

}  // namespace

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void ArenaDeleter::operator()(Arena* arena) const {
  BlockHeader* block = arena->blocks.next;
  while (block != &arena->blocks) {
    BlockHeader* next = block->next;
    std::free(block);
    block = next;
  }
  delete arena;
}

std::optional<Document> parse(std::string_view html, const Limits& limits) {
  Document doc;
  doc.arena.reset(new Arena);
  doc.arena->max_bytes = limits.max_bytes;
  doc.arena->hold.emplace(*limits.budget, kBudgetStep);
  const auto cpu_now = thread_cpu_time();
  doc.arena->cpu_deadline =
      limits.max_cpu_time < std::chrono::nanoseconds::max() - cpu_now ? cpu_now + limits.max_cpu_time
                                                                       : std::chrono::nanoseconds::max();
  doc.arena->wall_deadline = std::chrono::steady_clock::now() + limits.max_wall_time;
  doc.output = run_parser(doc.arena.get(), html.data(), html.size());
  if (doc.output == nullptr) return std::nullopt;
  return doc;
}

}  // namespace brindlewick::bounded_parse
