// Transfers that wait on a client while they hold a counted share of the memory budget
// (request bodies being read, answers being written), and the choice of which of them
// make room when the budget refuses a reservation. A client that sends most of a large
// body at once, or takes a large answer, just fast enough to stay above the payload rate
// would otherwise hold its share for as long as it likes; when memory is short, the
// transfers that hold the most for the least recent progress are cut, bodies and answers
// by the same rule (their owner frees what they hold: a body is answered "busy", an
// answer's HTTP/1 connection is closed or its HTTP/2 stream reset). A handler that runs
// waits on us, not on its client: it is never here. Nothing is cut while the budget
// refuses nothing.
//
// The owner's thread writes a transfer's progress into atomics (no lock); the registry's
// lock is taken only to join or leave it (bodies and answers large enough to be counted)
// and to pick victims on a refusal. A cut is handed to the owner's callback, which must
// only post it to the owner's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace brindlewick::waiting_transfers {

using Clock = std::chrono::steady_clock;

// Progress is judged over a recent window: between one and two of these back.
inline constexpr Clock::duration kProgressWindow = std::chrono::seconds(2);
// A transfer that would earn what it holds within this at its recent rate is left alone
// (a fast upload finishes on its own).
inline constexpr double kSparedBelowSeconds = 4.0;

// What waits on the client: bytes coming in, or going out.
enum class Kind { Body, Answer };

// One transfer as the chooser sees it.
struct Candidate {
  size_t held = 0;          // bytes of the budget it holds
  double recent_rate = 0;   // payload bytes a second over the recent window (received or sent)
  bool cut_already = false; // chosen before; its owner has not let go yet
};

// Seconds the transfer would need at its recent rate to earn what it holds: the larger,
// the worse.
double hold_seconds(const Candidate& c);

// The candidates to cut so that at least `wanted` bytes come free, the worst first;
// those cut already count as freeing what they hold, and none is chosen that is spared.
// May free less than wanted when not enough may be cut.
std::vector<size_t> choose_victims(std::span<const Candidate> candidates, size_t wanted);

class Registry;

// What one call to make_room asked to be let go, by kind.
struct Cuts {
  size_t bodies = 0;
  size_t body_bytes = 0;
  size_t answers = 0;
  size_t answer_bytes = 0;
  size_t bytes() const { return body_bytes + answer_bytes; }
};

// One body being read or answer being written, in the registry for as long as this
// lives. Made and destroyed on the owner's thread; progress() is called there too.
class Transfer {
 public:
  // `cut` is called (under the registry's lock, at most once) to ask the owner to let
  // go: it must only post that request to the owner's thread.
  Transfer(Registry& registry, Kind kind, std::function<void()> cut, Clock::time_point now);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // What the transfer holds of the budget now, and its payload bytes so far (received,
  // or sent to the client).
  void progress(size_t held, uint64_t moved, Clock::time_point now);

 private:
  friend class Registry;
  Candidate look(Clock::time_point now) const;

  Registry& registry_;
  const Kind kind_;
  std::function<void()> cut_;
  size_t slot_ = 0;          // index in the registry's list (under its lock)
  bool cut_already_ = false; // under the registry's lock
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> moved_{0};
  // Two marks of (time, bytes): the older one is what the recent rate is measured from.
  std::atomic<Clock::rep> older_at_;
  std::atomic<uint64_t> older_bytes_{0};
  Clock::time_point newer_at_;  // owner's thread only
  uint64_t newer_bytes_ = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Asks the worst transfers to let go of at least `wanted` bytes in all (those asked
  // before and not gone yet count). Returns what was asked for anew.
  Cuts make_room(size_t wanted, Clock::time_point now = Clock::now());

  size_t size() const;

 private:
  friend class Transfer;
  void join(Transfer& t);
  void leave(Transfer& t);

  mutable std::mutex mutex_;
  std::vector<Transfer*> transfers_;
};

// The server's registry: bodies and answers counted against the process's memory budget.
Registry& process();

}  // namespace brindlewick::waiting_transfers
