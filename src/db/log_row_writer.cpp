#include "db/log_row_writer.h"

#include <chrono>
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

constexpr std::string_view kKeptStep = "log_traffic (kept rows)";

// After an attempt the table did not take, the writer waits this long before the next.
constexpr DbClock::duration kRetryPause = std::chrono::seconds(1);
// A connection's statements share its deadline: the writer takes a new connection well
// before it comes.
constexpr DbClock::duration kWritesPerConnection = kDbTimeLimit / 2;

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

 private:
  void run();
  // Writes rows, `first` first, on one connection while the table takes them; the row
  // the table did not take, if any.
  std::optional<KeptLogRows::Entry> write_some(KeptLogRows::Entry first);

  KeptLogRows rows_;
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
  auto connected = db_connect(kKeptStep, connected_at + kDbTimeLimit, SlotClass::UrlCheckLog);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (conn == nullptr) return first;  // its failure line is written
  std::optional<KeptLogRows::Entry> entry = std::move(first);
  while (entry) {
    auto result = insert_log_row(*conn, entry->row);
    // A statement that failed on a live connection (a full disk, a changed table) will
    // fail again: the row goes, with its failure line, as the first insert's would have.
    if (std::holds_alternative<std::string>(result) && !conn->open()) return entry;
    if (DbClock::now() - connected_at >= kWritesPerConnection || rows_.stopped()) return std::nullopt;
    entry = rows_.take_oldest(DbClock::now());
  }
  return std::nullopt;
}

KeptLogWriter& kept_log_writer() {
  static KeptLogWriter writer;
  return writer;
}

}  // namespace

DbQueryResult insert_log_row(DbConnection& conn, const StoredLogRow& row) {
  return conn.exec(kLogTrafficSql,
                   {DbParam::text(row.request_id), DbParam::text(row.device_id), DbParam::text(row.url),
                    DbParam::text(row.domain), DbParam::text(row.decision), DbParam::text(row.tier),
                    row.category ? DbParam::text(*row.category) : DbParam::null_text(), DbParam::text(row.reason),
                    DbParam::bigint(row.timestamp_ns)});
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

}  // namespace brindlewick::db
