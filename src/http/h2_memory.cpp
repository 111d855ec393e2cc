#include "http/h2_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brindlewick::http {

namespace {

// Each block the session takes carries its size in front, so that a free knows what it
// gives back; the prefix keeps malloc's alignment.
constexpr size_t kPrefix = alignof(std::max_align_t);

size_t size_of(const void* raw) {
  size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  return size;
}

void* raw_of(void* ptr) { return static_cast<std::byte*>(ptr) - kPrefix; }

}  // namespace

ConnectionMemory::ConnectionMemory(memory_budget::Budget& budget)
    : held_(budget, kStep), mem_{this, allocate, deallocate, allocate_zeroed, reallocate} {}

bool ConnectionMemory::add(size_t bytes) {
  bytes_ += bytes;
  if (bytes_ <= kUncounted + held_.bytes()) return true;
  return !held_.cover(bytes_ - kUncounted);
}

void ConnectionMemory::remove(size_t bytes) {
  bytes_ -= std::min(bytes, bytes_);
  // A step's slack is kept, so that a connection going to and fro across a step's edge
  // does not take and give back the same step each time.
  const size_t need = bytes_ > kUncounted ? bytes_ - kUncounted : 0;
  if (held_.bytes() >= need + 2 * kStep) held_.shrink_to(need + kStep);
}

void ConnectionMemory::session_grew(size_t bytes) {
  if (!add(bytes) && bytes_ > kUncounted + held_.bytes() + kSessionMargin) session_refused_ = true;
}

void* ConnectionMemory::counted(void* raw, size_t size) {
  std::memcpy(raw, &size, sizeof size);
  session_grew(size + kPrefix);
  return static_cast<std::byte*>(raw) + kPrefix;
}

void* ConnectionMemory::allocate(size_t size, void* user) {
  if (size > SIZE_MAX - kPrefix) return nullptr;
  void* raw = std::malloc(size + kPrefix);
  return raw ? static_cast<ConnectionMemory*>(user)->counted(raw, size) : nullptr;
}

void* ConnectionMemory::allocate_zeroed(size_t count, size_t size, void* user) {
  if (size != 0 && count > (SIZE_MAX - kPrefix) / size) return nullptr;
  void* raw = std::calloc(1, count * size + kPrefix);
  return raw ? static_cast<ConnectionMemory*>(user)->counted(raw, count * size) : nullptr;
}

void* ConnectionMemory::reallocate(void* ptr, size_t size, void* user) {
  if (ptr == nullptr) return allocate(size, user);
  if (size > SIZE_MAX - kPrefix) return nullptr;
  auto& self = *static_cast<ConnectionMemory*>(user);
  const size_t old = size_of(raw_of(ptr));
  void* raw = std::realloc(raw_of(ptr), size + kPrefix);
  if (raw == nullptr) return nullptr;  // the old block stays, as counted
  std::memcpy(raw, &size, sizeof size);
  if (size >= old) {
    self.session_grew(size - old);
  } else {
    self.remove(old - size);
  }
  return static_cast<std::byte*>(raw) + kPrefix;
}

void ConnectionMemory::deallocate(void* ptr, void* user) {
  if (ptr == nullptr) return;
  void* raw = raw_of(ptr);
  static_cast<ConnectionMemory*>(user)->remove(size_of(raw) + kPrefix);
  std::free(raw);
}

}  // namespace brindlewick::http
