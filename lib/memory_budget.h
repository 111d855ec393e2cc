// A process-wide bound on the memory that requests in flight take: parsed JSON trees,
// record batches and answers. Work reserves what it is about to take before taking it;
// a reservation that does not fit is refused at once (the caller answers "busy" or its
// own failure), never waited for, so a burst of large requests cannot add up to more
// than the bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace brindlewick::memory_budget {

class Budget;

// Holds its bytes of a budget until destroyed or released. Move-only.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  size_t bytes() const { return bytes_; }
  void release();

 private:
  friend class Budget;
  friend class GrowingReservation;
  Reservation(Budget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}

  Budget* budget_ = nullptr;
  size_t bytes_ = 0;
};

enum class Refusal {
  Busy,      // does not fit beside what is reserved now; may fit later
  TooLarge,  // more than the whole budget: never fits
};

class Budget {
 public:
  explicit Budget(size_t capacity) : capacity_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::variant<Reservation, Refusal> try_reserve(size_t bytes);

  size_t capacity() const { return capacity_; }
  size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  friend class Reservation;
  friend class GrowingReservation;
  void release(size_t bytes);

  const size_t capacity_;
  std::atomic<size_t> in_use_{0};
  std::atomic<size_t> peak_since_trim_{0};
};

// The server's budget: what all requests in flight may reserve together.
inline constexpr size_t kProcessCapacity = 160u * 1024 * 1024;
Budget& process();
// When it refuses a reservation, bodies read and answers written that hold at least this
// much in all (or what was refused, if more) are cut to make room (see waiting_transfers).
inline constexpr size_t kRoomMadeOnRefusal = kProcessCapacity / 8;

// A reservation from the server's budget for a request's own work (its parsed body, its
// batches, its answer). One under kRequestUntrackedBelow is granted uncounted, so the
// small requests of the hot path touch no shared counter; what those take together is
// bounded by the requests in flight, not by their size.
inline constexpr size_t kRequestUntrackedBelow = 16u * 1024;
std::variant<Reservation, Refusal> reserve_for_request(size_t bytes);

// A reservation that grows with what it covers (a body read piece by piece, a page
// fetched, a parse's allocations): a growth reserves a whole step at once, so that small
// pieces touch the shared counter once a step, not once a piece. Every byte counts;
// nothing is granted uncounted. Move-only; released when destroyed.
class GrowingReservation {
 public:
  static constexpr size_t kDefaultStep = 64u * 1024;

  explicit GrowingReservation(Budget& budget = process(), size_t step = kDefaultStep)
      : budget_(&budget), step_(step) {}

  // Makes the reservation cover at least `bytes` in all. A refusal leaves it as it was;
  // a busy one is heard like any request refused for want of memory.
  std::optional<Refusal> cover(size_t bytes);

  // Gives back what it holds beyond `bytes`, rounded up to a whole step.
  void shrink_to(size_t bytes);

  size_t bytes() const { return held_.bytes(); }
  void release() { held_.release(); }

 private:
  Budget* budget_;
  size_t step_;
  Reservation held_;
};

// An upper estimate of the heap that `text` takes once read into a JSON value tree, from
// one pass over it: counts of containers, members, separators, strings and string
// bytes, each priced at what the tree's nodes cost (a value slot with room for its
// array's growth, a map node with its key, a string's own buffer with room for growth). Texts that are not
// JSON get an estimate all the same.
size_t tree_bytes(std::string_view text);

}  // namespace brindlewick::memory_budget
