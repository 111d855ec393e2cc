// What one HTTP/2 connection holds that no single request owns: its session's own
// allocations (a header block being decoded, the header tables, streams, frames waiting
// to go) and its streams' header fields. A small allowance goes uncounted, so that an
// ordinary connection never touches the shared counter; past it, the process's memory
// budget covers the rest, taken and given back in whole steps.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

#include "memory_budget.h"

namespace brindlewick::http {

class ConnectionMemory {
 public:
  // What a connection may hold uncounted: an idle session (about 25 KiB, most of it the
  // buffer frames are written into) and a stream of ordinary header fields.
  static constexpr size_t kUncounted = 32 * 1024;
  static constexpr size_t kStep = 16 * 1024;
  // What the session may hold past what the budget covers once the budget has no room:
  // the small allocations of the streams refused meanwhile (their frames, the busy
  // answers). So a full budget refuses streams first, and ends a connection only when its
  // session itself grows (a header block in progress).
  static constexpr size_t kSessionMargin = 4 * 1024;

  explicit ConnectionMemory(memory_budget::Budget& budget = memory_budget::process());
  ConnectionMemory(const ConnectionMemory&) = delete;
  ConnectionMemory& operator=(const ConnectionMemory&) = delete;

  // Counts `bytes` more. False when the budget has no room for them: they stay counted
  // (uncovered) until given back, and the caller lets go of them or ends the connection.
  bool add(size_t bytes);
  void remove(size_t bytes);

  size_t bytes() const { return bytes_; }
  size_t covered() const { return held_.bytes(); }

  // An allocator for the connection's session that counts what the session holds. An
  // allocation that finds no room in the budget (past the margin) still succeeds: nghttp2
  // cannot recover from a failed one mid-frame. From then on session_refused() is true
  // and the connection is to be ended.
  nghttp2_mem* allocator() { return &mem_; }
  bool session_refused() const { return session_refused_; }

 private:
  static void* allocate(size_t size, void* user);
  static void* allocate_zeroed(size_t count, size_t size, void* user);
  static void* reallocate(void* ptr, size_t size, void* user);
  static void deallocate(void* ptr, void* user);
  void* counted(void* raw, size_t size);
  void session_grew(size_t bytes);

  size_t bytes_ = 0;
  bool session_refused_ = false;
  memory_budget::GrowingReservation held_;
  nghttp2_mem mem_;
};

}  // namespace brindlewick::http
