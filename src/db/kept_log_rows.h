// Decision rows whose insert ran out of time (a locked traffic_logs on a healthy
// database), kept until the table takes them. A decision already answered is not lost
// because its insert waited; the rows kept are bounded in number and counted against the
// process's memory budget, and a row that finds no room is dropped and counted on a
// failure line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "memory_budget.h"

namespace brindlewick::db {

// One traffic_logs row as it is stored (texts PostgreSQL can hold), with the time of its
// decision.
struct StoredLogRow {
  std::string request_id = {};
  std::string device_id = {};
  std::string url = {};
  std::string domain = {};
  std::string decision = {};
  std::string tier = {};
  std::optional<std::string> category = {};  // NULL when the verdict has none
  std::string reason = {};
  int64_t timestamp_ns = 0;
};

// What a kept row takes of the heap.
size_t kept_row_bytes(const StoredLogRow& row);

class KeptLogRows {
 public:
  KeptLogRows(size_t max_rows, memory_budget::Budget& budget) : max_rows_(max_rows), budget_(budget) {}
  KeptLogRows(const KeptLogRows&) = delete;
  KeptLogRows& operator=(const KeptLogRows&) = delete;

  // A row with the share of the budget it holds.
  struct Entry {
    StoredLogRow row;
    memory_budget::Reservation reserved;
  };

  // Keeps the row behind the others (and wakes the writer). False, with a failure line counting every row
  // dropped so far, when the bound is reached or the budget has no room for it.
  bool keep(StoredLogRow row);
  // The oldest row, waiting for one until `deadline` or stop(); nothing then.
  std::optional<Entry> take_oldest(std::chrono::steady_clock::time_point deadline);
  // A row taken that the table did not take yet goes back in front.
  void put_back(Entry entry);
  // A row taken is done with: written, or dropped with its failure line.
  void done_with_one();
  // Rows kept or taken and not yet done with.
  size_t pending() const;

  // Ends every wait of take_oldest.
  void stop();
  bool stopped() const;
  // Waits until stop() or `deadline`.
  void pause_until(std::chrono::steady_clock::time_point deadline);

  size_t size() const;
  uint64_t dropped() const;

 private:
  void report_drop(std::string_view why);

  const size_t max_rows_;
  memory_budget::Budget& budget_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Entry> rows_;
  size_t taken_ = 0;  // taken by the writer, not yet put back or done with
  uint64_t dropped_ = 0;
  bool stopped_ = false;
};

}  // namespace brindlewick::db
