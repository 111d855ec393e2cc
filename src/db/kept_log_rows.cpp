/*
 * Holds rows in a deque under one mutex, passing them from threads that keep them to a writer that
 * takes them oldest first. Each row taken stays counted until it is put back or reported done, so
 * the pending count covers rows in the writer's hands. One condition variable serves new rows and
 * the stop.
 */
#include "db/kept_log_rows.h"

#include <new>
#include <string_view>
#include <utility>

#include "failure_log.h"

namespace brindlewick::db {

size_t kept_row_bytes(const StoredLogRow& row) {
  size_t bytes = sizeof(KeptLogRows::Entry) + row.request_id.capacity() + row.device_id.capacity() +
                 row.url.capacity() + row.domain.capacity() + row.decision.capacity() + row.tier.capacity() +
                 row.reason.capacity();
  if (row.category) bytes += row.category->capacity();
  return bytes;
}

bool KeptLogRows::keep(StoredLogRow row) {
  auto reserved = budget_.try_reserve(kept_row_bytes(row));
  std::unique_lock lock(mu_);
  // Rows taken are not counted here, so a later put_back can lift the queue above the bound.
  if (rows_.size() >= max_rows_) {
    // report_drop locks the same mutex, so it must be free first.
    lock.unlock();
    report_drop("the rows kept for the table are at their bound");
    return false;
  }
  auto* reservation = std::get_if<memory_budget::Reservation>(&reserved);
  if (reservation == nullptr) {
    lock.unlock();
    report_drop("the memory budget has no room for it");
    return false;
  }
  try {
    rows_.push_back(Entry{std::move(row), std::move(*reservation)});
  } catch (const std::bad_alloc&) {
    lock.unlock();
    report_drop("no memory to keep it");
    return false;
  }
  changed_.notify_all();
  return true;
}

std::optional<KeptLogRows::Entry> KeptLogRows::take_oldest(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A deadline already past still tests the queue once, which lets write_some poll without
  // waiting. After a stop, rows still queued are not handed out.
  changed_.wait_until(lock, deadline, [&] { return stopped_ || !rows_.empty(); });
  if (stopped_ || rows_.empty()) return std::nullopt;
  Entry entry = std::move(rows_.front());
  rows_.pop_front();
  ++taken_;
  return entry;
}

void KeptLogRows::put_back(Entry entry) {
  try {
    std::lock_guard lock(mu_);
    // Queue and count change under one lock, so pending() never misses the row. If the push
    // throws, the count is still unchanged and done_with_one lowers it.
    rows_.push_front(std::move(entry));
    --taken_;
    return;
  } catch (const std::bad_alloc&) {
  }
  done_with_one();
  report_drop("no memory to keep it");
}

void KeptLogRows::done_with_one() {
  std::lock_guard lock(mu_);
  if (taken_ > 0) --taken_;
}

size_t KeptLogRows::pending() const {
  std::lock_guard lock(mu_);
  return rows_.size() + taken_;
}

void KeptLogRows::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

bool KeptLogRows::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// A row being kept also wakes this wait, but the predicate sends it back to sleep.
void KeptLogRows::pause_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return stopped_; });
}

size_t KeptLogRows::size() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

uint64_t KeptLogRows::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void KeptLogRows::report_drop(std::string_view why) {
  uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = ++dropped_;
  }
  // The running count: the lines the limiter lets through still tell how many were lost.
  failure_log::report("database step log_traffic", "row dropped",
                      std::string(why) + "; " + std::to_string(dropped) + " decision rows dropped in all");
}

}  // namespace brindlewick::db
