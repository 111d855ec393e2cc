#include "db/log_row_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "failure_log.h"

namespace brindlewick::db {

namespace {

constexpr const char* kLogTrafficSql =
    "INSERT INTO traffic_logs (request_id, device_id, school_id, url, domain, decision, tier, "
    "category, reason, timestamp_ns)\n"
    "             VALUES ($1, $2, 'central', $3, $4, $5, $6, $7, $8, $9)";

// A decision is its request id, device and time (request_id alone repeats by design: it
// is a digest prefix of the URL). The index on timestamp_ns keeps the check cheap.
constexpr const char* kLogTrafficOnceSql =
    "INSERT INTO traffic_logs (request_id, device_id, school_id, url, domain, decision, tier, "
    "category, reason, timestamp_ns)\n"
    "             SELECT $1, $2, 'central', $3, $4, $5, $6, $7, $8, $9\n"
    "             WHERE NOT EXISTS (SELECT 1 FROM traffic_logs\n"
    "                               WHERE timestamp_ns = $9 AND request_id = $1 AND device_id = $2)";

constexpr std::string_view kKeptStep = "log_traffic (kept rows)";

// After an attempt the table did not take, the writer waits this long before the next.
constexpr DbClock::duration kRetryPause = std::chrono::seconds(1);
// A connection's statements share its deadline, short so that a statement waiting on a
// locked table ends (and is settled) well within the end of the process's time for the
// rows; the writer takes no new row on a connection past kWritesPerConnection.
constexpr DbClock::duration kWriterConnectionTime = std::chrono::seconds(3);
constexpr DbClock::duration kWritesPerConnection = std::chrono::seconds(2);

// Inserts that ran out of time and wait for their answer (after the cancel) to tell
// whether their row is to be kept. The end of the process counts them as not written.
class LateInserts {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  // Ends one, keeping its row unless the insert took effect.
  void end(LateOutcome outcome, StoredLogRow& row) {
    std::lock_guard lock(mu_);
    if (outcome != LateOutcome::Done) keep_log_row_for_later(std::move(row));
    --count_;
  }
  // `f` runs while no late insert ends.
  template <class F>
  auto with_count(F f) {
    std::lock_guard lock(mu_);
    return f(count_);
  }

 private:
  std::mutex mu_;
  size_t count_ = 0;
};

LateInserts& late_inserts() {
  static LateInserts late;
  return late;
}

// One thread, started with the first row kept. At exit the writer stops (a statement in
// flight ends at its deadline); rows still kept then are not written.
class KeptLogWriter {
 public:
  KeptLogWriter() : rows_(kMaxKeptLogRows, memory_budget::process()), thread_([this] { run(); }) {}
  KeptLogWriter(const KeptLogWriter&) = delete;
  KeptLogWriter& operator=(const KeptLogWriter&) = delete;
  ~KeptLogWriter() {
    rows_.stop();
    thread_.join();
  }
  KeptLogRows& rows() { return rows_; }
  // From now on every statement of the writer ends by `deadline`.
  void finish_by(DbClock::time_point deadline) { finish_by_.store(deadline.time_since_epoch().count()); }

 private:
  void run();
  // Writes rows, `first` first, on one connection while the table takes them; the row
  // the table did not take, if any.
  std::optional<KeptLogRows::Entry> write_some(KeptLogRows::Entry first);
  DbClock::time_point deadline_from(DbClock::time_point now, DbClock::duration wait) const {
    return std::min(now + wait, DbClock::time_point(DbClock::duration(finish_by_.load())));
  }

  KeptLogRows rows_;
  std::atomic<DbClock::rep> finish_by_{DbClock::time_point::max().time_since_epoch().count()};
  std::thread thread_;  // last: starts once the rows exist
};

void KeptLogWriter::run() {
  while (!rows_.stopped()) {
    auto first = rows_.take_oldest(DbClock::now() + std::chrono::hours(1));
    if (!first) continue;
    auto left = write_some(std::move(*first));
    if (!left) continue;
    rows_.put_back(std::move(*left));
    rows_.pause_until(DbClock::now() + kRetryPause);
  }
}

std::optional<KeptLogRows::Entry> KeptLogWriter::write_some(KeptLogRows::Entry first) {
  // On the URL checks' share of the slots, as a check's own log write, so other callers
  // keep theirs.
  const auto connected_at = DbClock::now();
  auto connected = db_connect(kKeptStep, deadline_from(connected_at, kWriterConnectionTime), SlotClass::UrlCheckLog);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (conn == nullptr) return first;  // its failure line is written
  std::optional<KeptLogRows::Entry> entry = std::move(first);
  while (entry) {
    auto result = insert_log_row_once(*conn, entry->row);
    if (std::holds_alternative<std::string>(result)) {
      // Past its deadline, the insert may still have committed: its answer tells.
      if (conn->late()) {
        if (conn->settle_late_now(deadline_from(DbClock::now(), kLateAnswerWait)) != LateOutcome::Done) return entry;
        rows_.done_with_one();
        return std::nullopt;
      }
      if (conn->failed_worth_retry() || !conn->open()) return entry;
      // Any other failure (a full disk, a changed table) will come again: the row goes,
      // with its failure line, as the first insert's would have.
    }
    rows_.done_with_one();
    if (DbClock::now() - connected_at >= kWritesPerConnection || rows_.stopped()) return std::nullopt;
    entry = rows_.take_oldest(DbClock::now());
  }
  return std::nullopt;
}

std::atomic<KeptLogWriter*> started_writer{nullptr};

KeptLogWriter& kept_log_writer() {
  static KeptLogWriter writer;
  started_writer.store(&writer);
  return writer;
}

// Runs one of the row's inserts, which take the same parameters in the same order.
DbQueryResult exec_with_row(DbConnection& conn, const char* sql, const StoredLogRow& row) {
  return conn.exec(sql, {DbParam::text(row.request_id), DbParam::text(row.device_id), DbParam::text(row.url),
                         DbParam::text(row.domain), DbParam::text(row.decision), DbParam::text(row.tier),
                         row.category ? DbParam::text(*row.category) : DbParam::null_text(),
                         DbParam::text(row.reason), DbParam::bigint(row.timestamp_ns)});
}

}  // namespace

DbQueryResult insert_log_row(DbConnection& conn, const StoredLogRow& row) {
  return exec_with_row(conn, kLogTrafficSql, row);
}

DbQueryResult insert_log_row_once(DbConnection& conn, const StoredLogRow& row) {
  return exec_with_row(conn, kLogTrafficOnceSql, row);
}

void log_row_or_keep(DbConnection& conn, StoredLogRow row) {
  auto result = insert_log_row(conn, row);
  if (!std::holds_alternative<std::string>(result)) return;
  // A decision already answered is not lost to an insert that waited (a locked table) or
  // was cut: the row is kept and written once the table takes it. An insert past its
  // deadline may have committed just before its cancel came: its answer, read after the
  // cancel, decides. Any other failure is the database failing, and the check goes on
  // without its row.
  if (conn.late()) {
    late_inserts().begin();
    conn.settle_late([row = std::move(row)](LateOutcome outcome) mutable { late_inserts().end(outcome, row); });
    return;
  }
  if (conn.failed_worth_retry()) keep_log_row_for_later(std::move(row));
}

void keep_log_row_for_later(StoredLogRow row) {
  KeptLogWriter* writer = nullptr;
  try {
    writer = &kept_log_writer();
  } catch (const std::system_error& e) {
    failure_log::report("database step log_traffic", "row dropped",
                        std::string("no writer for rows kept: ") + e.what());
    return;
  }
  writer->rows().keep(std::move(row));
}

size_t db_kept_rows_pending() {
  KeptLogWriter* writer = started_writer.load();
  return late_inserts().with_count(
      [&](size_t late) { return late + (writer != nullptr ? writer->rows().pending() : 0); });
}

void db_finish_kept_rows(DbClock::time_point deadline) {
  // The writer's last statement ends a little before `deadline`, its answer read by then.
  const auto statements_end = deadline - std::min<DbClock::duration>(std::chrono::milliseconds(500),
                                                                      (deadline - DbClock::now()) / 4);
  for (;;) {
    KeptLogWriter* writer = started_writer.load();
    if (writer != nullptr) writer->finish_by(statements_end);
    if (db_kept_rows_pending() == 0 || DbClock::now() >= deadline) {
      if (writer != nullptr) writer->rows().stop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brindlewick::db
