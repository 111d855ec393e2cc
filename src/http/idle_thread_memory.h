// Memory a thread's allocator holds for it alone, given back when the thread goes idle.
// jemalloc keeps a cache of freed small objects per thread and trims it only as the
// thread allocates again, so a pool thread that ran a burst of large jobs and then
// waits keeps that cache (and the pages under it) until it ends. Without jemalloc (the
// sanitizer's allocator, glibc's malloc) this does nothing.
#pragma once

namespace brindlewick::http {

// Tells the allocator the calling thread will wait for a while: its cache goes back to
// the shared arenas, whose unused pages are then returned to the system. Costs the
// thread's next allocations a refill, so call it once a thread has sat idle, not
// between jobs.
void release_idle_thread_memory() noexcept;

}  // namespace brindlewick::http
