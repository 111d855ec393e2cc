// Handing unused heap back to the system. The allocator keeps freed memory for reuse
// (the trim threshold is raised at start-up: returning it eagerly costs a TLB shoot-down
// per madvise), so after a burst of large requests someone must ask for it back.
#pragma once

#include <cstddef>

namespace brindlewick::heap_trim {

// A release of at least this much (an answer, a budget's peak) is worth a trim.
inline constexpr size_t kTrimAfterBytes = 16u * 1024 * 1024;

// Asks for a trim soon, on a thread of its own: a trim walks every allocator arena under
// its lock and may take long, so it never runs where clients wait. Trims run at most
// once a second; a request made meanwhile is served by the next trim, not dropped.
void request();

}  // namespace brindlewick::heap_trim
