// jemalloc's settings, read once as the allocator starts (before main): the program's
// own, not left to the environment.
//
// background_thread: a thread of the allocator's hands freed pages back to the system,
//   so memory comes back after a burst while the server is idle.
// dirty_decay_ms / muzzy_decay_ms: freed pages are kept for reuse a fifth of a second,
//   then returned with MADV_DONTNEED (no lazy MADV_FREE stage, whose pages still count
//   in the resident set until the kernel wants them). A burst of large requests frees
//   and takes again faster than that, so what the resident set holds beyond the live
//   memory is about this long a stretch of the burst: at a second, 32 crawls of 4 MB
//   pages peaked near 400 to 550 MiB, at 200 ms near 290, at no measurable cost to the
//   keyword route.
// Thread caches keep jemalloc's default sizes: smaller ones cost the keyword route a
//   fifth more CPU per request, measured.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true,dirty_decay_ms:200,muzzy_decay_ms:0";
}
