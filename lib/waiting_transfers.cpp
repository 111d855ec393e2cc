/*
 * Keeps a list of live transfers and, when asked for room, picks which of them to cut. Owners
 * publish progress into atomics without a lock; make_room, under the registry's lock, snapshots
 * each transfer through look, ranks the snapshots by hold_seconds and calls the chosen ones'
 * callbacks. Joining and leaving take the same lock, so a listed transfer outlives the make_room
 * that sees it.
 */
#include "waiting_transfers.h"

#include <algorithm>
#include <utility>

namespace brindlewick::waiting_transfers {

// 8000 bytes held at 1000 a second give 8 seconds, which may be cut; at 4000 a second they give 2,
// which is spared.
double hold_seconds(const Candidate& c) {
  // A transfer that moved nothing lately is as bad as one crawling at a byte a second.
  return static_cast<double>(c.held) / std::max(c.recent_rate, 1.0);
}

std::vector<size_t> choose_victims(std::span<const Candidate> candidates, size_t wanted) {
  size_t freeing = 0;
  std::vector<size_t> order;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (c.cut_already) {
      freeing += c.held;
    } else if (c.held > 0 && hold_seconds(c) >= kSparedBelowSeconds) {
      order.push_back(i);
    }
  }
  std::vector<size_t> victims;
  if (freeing >= wanted) return victims;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return hold_seconds(candidates[a]) > hold_seconds(candidates[b]);
  });
  // With 100 wanted and 40 already on the way, victims holding 50 and then 30 are taken: 90 is
  // short, 120 ends it.
  for (size_t i : order) {
    if (freeing >= wanted) break;
    victims.push_back(i);
    freeing += candidates[i].held;
  }
  return victims;
}

Transfer::Transfer(Registry& registry, Kind kind, std::function<void()> cut, Clock::time_point now)
    : registry_(registry), kind_(kind), cut_(std::move(cut)), older_at_(now.time_since_epoch().count()), newer_at_(now) {
  registry_.join(*this);
}

Transfer::~Transfer() { registry_.leave(*this); }

void Transfer::progress(size_t held, uint64_t moved, Clock::time_point now) {
  held_.store(held, std::memory_order_relaxed);
  moved_.store(moved, std::memory_order_relaxed);
  if (now - newer_at_ < kProgressWindow) return;
  // The newer mark becomes the older one, so after a shift the rate is measured from a point at
  // least one window back.
  older_at_.store(newer_at_.time_since_epoch().count(), std::memory_order_relaxed);
  older_bytes_.store(newer_bytes_, std::memory_order_relaxed);
  newer_at_ = now;
  newer_bytes_ = moved;
}

Candidate Transfer::look(Clock::time_point now) const {
  Candidate c;
  c.held = held_.load(std::memory_order_relaxed);
  c.cut_already = cut_already_;
  const Clock::time_point since{Clock::duration(older_at_.load(std::memory_order_relaxed))};
  const uint64_t moved = moved_.load(std::memory_order_relaxed);
  // The atomics are read one by one, so the mark may be ahead of `moved`; the minimum keeps the
  // unsigned subtraction from wrapping.
  const uint64_t before = std::min(moved, older_bytes_.load(std::memory_order_relaxed));
  // Measured over at least a window, so that a transfer just begun is not judged by an instant.
  const double seconds = std::chrono::duration<double>(std::max(now - since, kProgressWindow)).count();
  c.recent_rate = static_cast<double>(moved - before) / seconds;
  return c;
}

void Registry::join(Transfer& t) {
  std::lock_guard lock(mutex_);
  t.slot_ = transfers_.size();
  transfers_.push_back(&t);
}

void Registry::leave(Transfer& t) {
  std::lock_guard lock(mutex_);
  Transfer* last = transfers_.back();
  // The last entry fills the gap and takes over its slot, which also works when t is itself the
  // last.
  transfers_[t.slot_] = last;
  last->slot_ = t.slot_;
  transfers_.pop_back();
}

Cuts Registry::make_room(size_t wanted, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<Candidate> seen;
  seen.reserve(transfers_.size());
  for (const Transfer* t : transfers_) seen.push_back(t->look(now));
  Cuts asked;
  for (size_t i : choose_victims(seen, wanted)) {
    Transfer& t = *transfers_[i];
    t.cut_already_ = true;
    if (t.kind_ == Kind::Answer) {
      ++asked.answers;
      asked.answer_bytes += seen[i].held;
    } else {
      ++asked.bodies;
      asked.body_bytes += seen[i].held;
    }
    t.cut_();
  }
  return asked;
}

size_t Registry::size() const {
  std::lock_guard lock(mutex_);
  return transfers_.size();
}

Registry& process() {
  static Registry registry;
  return registry;
}

}  // namespace brindlewick::waiting_transfers
