// A counting gate for calls to an outside peer that can serve only a few at once (the
// local LLM server). At most `slots` callers are inside; at most `max_waiting` more wait
// for a slot, each for a bounded time. Everyone else is refused at once, so a slow peer
// holds a bounded number of threads and its callers take their fallback instead of
// queueing without end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <variant>

namespace brindlewick::call_gate {

class Gate;

// A slot held; released when the pass is destroyed.
class Pass {
 public:
  Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  Pass& operator=(Pass&&) = delete;
  Pass(const Pass&) = delete;
  ~Pass();

 private:
  friend class Gate;
  explicit Pass(Gate* gate) : gate_(gate) {}
  Gate* gate_;
};

enum class Refusal {
  Full,       // every slot taken, and no room to wait or no slot came free in time
  Cancelled,  // the caller's work was abandoned while it waited
};

class Gate {
 public:
  Gate(size_t slots, size_t max_waiting) : slots_(slots), max_waiting_(max_waiting) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes a slot, waiting at most `max_wait` for one; `cancelled` (may be null) is
  // looked at while waiting.
  std::variant<Pass, Refusal> enter(std::chrono::milliseconds max_wait, const std::atomic<bool>* cancelled);

  size_t inside() const;

 private:
  friend class Pass;
  void leave();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  const size_t slots_;
  const size_t max_waiting_;
  size_t inside_ = 0;
  size_t waiting_ = 0;
};

}  // namespace brindlewick::call_gate
