// Handing unused heap back to the system. The allocator keeps freed memory for reuse
// (the trim threshold is raised at start-up: returning it eagerly costs a TLB shoot-down
// per madvise), so after a burst of large requests someone must ask for it back. This is
// glibc's malloc: a server linked with jemalloc never starts the thread (its allocator
// hands memory back by itself), and request() then does nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brindlewick::heap_trim {

// A release of at least this much (an answer, a budget's peak) is worth a trim.
inline constexpr size_t kTrimAfterBytes = 16u * 1024 * 1024;

// Starts the trimming thread; call once at start-up. The error when the thread cannot
// be created. Later calls do nothing.
std::optional<std::string> start();

// Asks for a trim soon, on the thread start() made: a trim walks every allocator arena
// under its lock and may take long, so it never runs where clients wait. Trims run at
// most once a second; a request made meanwhile is served by the next trim, not dropped.
// Called from destructors, so it never throws; without the thread it does nothing.
void request() noexcept;

}  // namespace brindlewick::heap_trim
