#include "http/idle_thread_memory.h"

#include <cstddef>

// jemalloc's control call, bound only when the process runs on jemalloc: the server
// binary links it, the test binaries and the sanitizer build do not.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace brindlewick::http {

void release_idle_thread_memory() noexcept {
  // "thread.idle" flushes the thread's cache and purges its arena's unused pages.
  if (mallctl != nullptr) (void)mallctl("thread.idle", nullptr, nullptr, nullptr, 0);
}

}  // namespace brindlewick::http
