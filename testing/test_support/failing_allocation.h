// Makes operator new fail on demand on the calling thread, to show what code does when
// memory runs out. It replaces the program's global operator new: include it in exactly
// one source file of a test program. Nothing fails until a test asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace brindlewick::failing_allocation {

// On this thread: how many more allocations succeed (negative: no limit), and the size
// from which every allocation fails.
inline thread_local long allocations_left = -1;
inline thread_local std::size_t fail_from_bytes = SIZE_MAX;

// Sets both for the scope of one object; the allocator is whole again when it goes.
struct Scope {
  Scope(long left, std::size_t from_bytes = SIZE_MAX) {
    allocations_left = left;
    fail_from_bytes = from_bytes;
  }
  ~Scope() {
    allocations_left = -1;
    fail_from_bytes = SIZE_MAX;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace brindlewick::failing_allocation

// These are the program's operator new and delete, every form but the aligned ones (which
// keep their own pair): malloc and free underneath them all, so any new is freed by any
// delete of the same kind.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  namespace fa = brindlewick::failing_allocation;
  if (fa::allocations_left == 0 || size >= fa::fail_from_bytes) throw std::bad_alloc();
  if (fa::allocations_left > 0) --fa::allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
