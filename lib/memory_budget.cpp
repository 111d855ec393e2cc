#include "memory_budget.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "failure_log.h"
#include "heap_trim.h"
#include "waiting_transfers.h"

namespace brindlewick::memory_budget {

Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void Reservation::release() {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(std::exchange(bytes_, 0));
  bytes_ = 0;
}

std::variant<Reservation, Refusal> Budget::try_reserve(size_t bytes) {
  if (bytes > capacity_) return Refusal::TooLarge;
  size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > capacity_ - used) return Refusal::Busy;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  const size_t now = used + bytes;
  size_t peak = peak_since_trim_.load(std::memory_order_relaxed);
  while (now > peak && !peak_since_trim_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return Reservation(this, bytes);
}

void Budget::release(size_t bytes) {
  const size_t before = in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  // The allocator keeps freed memory for reuse (the trim threshold is raised); after a
  // burst it would otherwise hold the burst's peak for ever.
  bool trim = bytes >= heap_trim::kTrimAfterBytes;
  if (before == bytes && peak_since_trim_.exchange(0, std::memory_order_relaxed) >= heap_trim::kTrimAfterBytes) trim = true;
  if (trim) heap_trim::request();
}

namespace {

// A request turned away while others hold the memory is heard, like a full lane; one
// that could never fit is the client's fault and is not. The server's budget refusing
// anything is pressure: the bodies and answers that hold the most for the least progress
// are asked to let go, more than this one request needs, so that the retries that follow fit.
void report_if_busy(const Budget& budget, Refusal why, size_t bytes) {
  if (why != Refusal::Busy) return;
  failure_log::report("memory budget", "busy",
                      std::to_string(bytes) + " bytes do not fit beside the " + std::to_string(budget.in_use()) +
                          " in use; the request was refused");
  if (&budget != &process()) return;
  if (const auto asked = waiting_transfers::process().make_room(std::max(bytes, kRoomMadeOnRefusal)); asked.bytes() > 0) {
    failure_log::report("memory budget", "cut",
                        std::to_string(asked.bodies) + " request bodies holding " + std::to_string(asked.body_bytes) +
                            " bytes and " + std::to_string(asked.answers) + " answers holding " +
                            std::to_string(asked.answer_bytes) +
                            " bytes, the most for the least recent progress, were cut to make room");
  }
}

}  // namespace

std::variant<Reservation, Refusal> reserve_for_request(size_t bytes) {
  if (bytes < kRequestUntrackedBelow) return Reservation();
  auto reserved = process().try_reserve(bytes);
  if (const auto* why = std::get_if<Refusal>(&reserved)) report_if_busy(process(), *why, bytes);
  return reserved;
}

std::optional<Refusal> GrowingReservation::cover(size_t bytes) {
  const size_t held = held_.bytes();
  if (bytes <= held) return std::nullopt;
  if (bytes > budget_->capacity()) return Refusal::TooLarge;
  const size_t need = bytes - held;
  // A whole step when it fits; else just what is needed.
  size_t step = need;
  if (const size_t rest = need % step_; rest != 0 && need <= SIZE_MAX - (step_ - rest)) step += step_ - rest;
  auto more = budget_->try_reserve(step);
  if (step != need && std::holds_alternative<Refusal>(more)) more = budget_->try_reserve(need);
  if (auto* why = std::get_if<Refusal>(&more)) {
    report_if_busy(*budget_, *why, need);
    return *why;
  }
  auto& got = std::get<Reservation>(more);
  if (held == 0) {
    held_ = std::move(got);
  } else {
    // One reservation of the sum: the step is handed over to the one already held.
    held_.bytes_ += std::exchange(got.bytes_, 0);
    got.budget_ = nullptr;
  }
  return std::nullopt;
}

void GrowingReservation::shrink_to(size_t bytes) {
  const size_t held = held_.bytes();
  size_t keep = bytes;
  if (const size_t rest = keep % step_; rest != 0 && keep <= SIZE_MAX - (step_ - rest)) keep += step_ - rest;
  if (keep >= held) return;
  if (keep == 0) return held_.release();
  budget_->release(held - keep);
  held_.bytes_ = keep;
}

Budget& process() {
  static Budget budget(kProcessCapacity);
  return budget;
}

namespace {

// What the tree's parts cost on a 64-bit heap, malloc's own header and rounding
// included, each a little above the measured size.
constexpr size_t kValueSlot = 32;  // a 16-byte value, with room for its array's growth
constexpr size_t kObject = 64;     // the map an object value points to
constexpr size_t kArray = 32;      // the vector an array value points to
constexpr size_t kMember = 96;     // a map node: links, key string, value
constexpr size_t kString = 48;     // the string a string value points to
constexpr size_t kStringHeap = 24; // a long string's own buffer: header, NUL, rounding

}  // namespace

size_t tree_bytes(std::string_view text) {
  size_t objects = 0, arrays = 0, members = 0, commas = 0, strings = 0, string_bytes = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      ++strings;
      size_t j = i + 1;
      for (;;) {
        j = text.find_first_of("\"\\", j);
        if (j == std::string_view::npos) {
          j = n;
          break;
        }
        if (text[j] == '"') break;
        j += 2;  // an escape and the byte it escapes
      }
      string_bytes += std::min(j, n) - i - 1;
      i = j + 1;
      continue;
    }
    switch (c) {
      case '{': ++objects; break;
      case '[': ++arrays; break;
      case ':': ++members; break;
      case ',': ++commas; break;
      default: break;
    }
    ++i;
  }
  // Every value is a slot: the root, the first of each container and one after each comma.
  const size_t slots = 1 + objects + arrays + commas;
  // A string read byte by byte grows by doubling, and the value keeps that capacity.
  return slots * kValueSlot + objects * kObject + arrays * kArray + members * kMember +
         strings * (kString + kStringHeap) + 2 * string_bytes;
}

}  // namespace brindlewick::memory_budget
