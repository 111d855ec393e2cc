#include "db/steps.h"

#include <algorithm>
#include <initializer_list>
#include <variant>

#include "db/connection.h"
#include "db/log_row_writer.h"

namespace brindlewick::db {

namespace {

constexpr const char* kLookupDomainSql =
    "SELECT category, confidence, source FROM domains WHERE domain = $1";
constexpr const char* kCheckPolicySql =
    "SELECT action FROM policies WHERE school_id = 'central' AND category = $1";
constexpr const char* kIncrementHitSql =
    "UPDATE domains SET hit_count = hit_count + 1, last_updated = $2 WHERE domain = $1";
constexpr const char* kCheckBlocklistSql =
    "SELECT category FROM blocklist WHERE domain = $1 AND active = true";
constexpr const char* kSubmitCruncherSql =
    "INSERT INTO cruncher_queue (domain, url, status, submitted_at)\n"
    "             VALUES ($1, $2, 'pending', $3)\n"
    "             ON CONFLICT (domain) DO NOTHING";

// A text that PostgreSQL can store: `text` holds no NUL byte, and a statement with one
// fails as a whole. Each NUL becomes U+FFFD, so a request whose URL (or device, or a
// classifier's text) carries "\u0000" still leaves its decision record and its crawl-queue
// row; every other byte stays as it is.
std::string storable_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

// The rows of a successful statement, or nothing.
std::optional<DbRows> rows_of(DbQueryResult&& result) {
  if (auto* rows = std::get_if<DbRows>(&result)) return std::move(*rows);
  return std::nullopt;
}

// Times one step against the work's budget: the step's deadline is its share of what
// the budget has left (see step_share), and the time the step took is charged when it
// ends.
class StepClock {
 public:
  StepClock(DbTimeBudget& budget, CheckStep step) : budget_(budget), step_(step), start_(DbClock::now()) {}
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;
  ~StepClock() { budget_.spend(DbClock::now() - start_ - uncounted_); }
  // Time of the step that is not database time (a new check's wait for its first slot).
  void leave_uncounted(DbClock::duration d) { uncounted_ += d; }
  DbClock::time_point deadline() const { return start_ + uncounted_ + step_share(step_, budget_.left()); }
  // The step's connection, on the URL check's share of the slots; the first step begins
  // the check into `begun`.
  DbConnectResult connect(std::string_view step, BegunCheck* begun = nullptr) const {
    return db_connect(step, deadline(), slot(), begun);
  }
  // A second connection for the step, for a check that has begun already.
  DbConnectResult reconnect(std::string_view step) const {
    const SlotClass s = slot();
    return db_connect(step, deadline(), s == SlotClass::UrlCheckBegin ? SlotClass::UrlCheckStep : s);
  }

 private:
  SlotClass slot() const {
    switch (step_) {
      case CheckStep::LookupDomain:
        return SlotClass::UrlCheckBegin;
      case CheckStep::LogTraffic:
        return SlotClass::UrlCheckLog;
      case CheckStep::CheckPolicy:
      case CheckStep::IncrementHit:
      case CheckStep::CheckBlocklist:
      case CheckStep::SubmitCruncher:
        break;
    }
    return SlotClass::UrlCheckStep;
  }

  DbTimeBudget& budget_;
  CheckStep step_;
  DbClock::time_point start_;
  DbClock::duration uncounted_{};
};

// The rows of a lookup's one statement on `conn`. A statement whose connection was lost
// or cut under it says nothing about the table, so it runs once more on a fresh
// connection while the step's share has time left (a failed connect is not tried again,
// so a database that is down still fails the step at once); so does one the server gave
// up for a reason of its moment (see db_failure_worth_retry).
std::optional<DbRows> lookup_rows(const StepClock& clock, std::string_view step, DbConnection& conn, const char* sql,
                                  std::initializer_list<DbParam> params) {
  auto result = conn.exec(sql, params);
  if (auto* rows = std::get_if<DbRows>(&result)) return std::move(*rows);
  if (!conn.failed_worth_retry() || DbClock::now() >= clock.deadline()) return std::nullopt;
  // One connection per thread at a time: the first goes before the second is asked for.
  { DbConnection dropped = std::move(conn); }
  auto again = clock.reconnect(step);
  auto* fresh = std::get_if<DbConnection>(&again);
  if (!fresh) return std::nullopt;
  return rows_of(fresh->exec(sql, params));
}

struct Cell {
  int column;
  DbType type;
  std::string_view name;
};

// A first row the step cannot read (a column of another type, a NULL) fails the step
// like a failed statement; this makes it heard.
void report_unreadable(std::string_view step, const DbRows& rows, std::initializer_list<Cell> cells) {
  for (const Cell& c : cells) {
    std::string problem = db_cell_problem(rows, 0, c.column, c.type, c.name);
    if (!problem.empty()) return db_report_failure(step, "unexpected result", problem);
  }
}

constexpr std::string_view kLookupDomainStep = "lookup_domain";
constexpr std::string_view kCheckPolicyStep = "check_policy";
constexpr std::string_view kIncrementHitStep = "increment_hit";
constexpr std::string_view kCheckBlocklistStep = "check_blocklist";
constexpr std::string_view kLogTrafficStep = "log_traffic";
constexpr std::string_view kSubmitCruncherStep = "submit_cruncher";

}  // namespace

DbClock::duration step_floor(CheckStep step) {
  using std::chrono::seconds;
  switch (step) {
    case CheckStep::LookupDomain:
      return seconds(4);
    case CheckStep::CheckPolicy:
      return seconds(3);
    case CheckStep::IncrementHit:
      return seconds(1);
    case CheckStep::CheckBlocklist:
      return seconds(4);
    case CheckStep::LogTraffic:
      // So that a check whose earlier steps were slow still leaves its row.
      return seconds(2);
    case CheckStep::SubmitCruncher:
      // After the row, with what the check has left.
      return seconds(0);
  }
  return seconds(0);
}

DbClock::duration step_share(CheckStep step, DbClock::duration left) {
  using S = CheckStep;
  const auto f = step_floor;
  // The floors of the steps that may still follow, in the longest of the orders left.
  DbClock::duration kept{};
  switch (step) {
    case S::LookupDomain:
      kept = std::max({f(S::CheckPolicy) + f(S::IncrementHit) + f(S::LogTraffic), f(S::CheckBlocklist) + f(S::LogTraffic),
                       f(S::LogTraffic) + f(S::SubmitCruncher)});
      break;
    case S::CheckPolicy:
      kept = f(S::IncrementHit) + f(S::LogTraffic);
      break;
    case S::IncrementHit:
      kept = f(S::LogTraffic);
      break;
    case S::CheckBlocklist:
      kept = f(S::LogTraffic) + f(S::SubmitCruncher);
      break;
    case S::LogTraffic:
      kept = f(S::SubmitCruncher);
      break;
    case S::SubmitCruncher:
      break;
  }
  return left > kept ? left - kept : DbClock::duration::zero();
}

DomainLookup db_lookup_domain(std::string_view domain, DbTimeBudget& budget) {
  StepClock clock(budget, CheckStep::LookupDomain);
  DomainLookup out;
  auto connected = clock.connect(kLookupDomainStep, &out.begun);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) {
    out.busy = std::get<std::string>(connected) == kNoSlotError;
    return out;
  }
  clock.leave_uncounted(conn->begin_wait());
  auto rows = lookup_rows(clock, kLookupDomainStep, *conn, kLookupDomainSql, {DbParam::text(domain)});
  if (!rows || rows->count() == 0) return out;
  // A NULL or a column of another type counts as a failed statement: a miss.
  auto category = db_text(*rows, 0, 0);
  auto confidence = db_real(*rows, 0, 1);
  auto source = db_text(*rows, 0, 2);
  if (!category || !confidence || !source) {
    report_unreadable(kLookupDomainStep, *rows,
                      {{0, DbType::Text, "category"}, {1, DbType::Real, "confidence"}, {2, DbType::Text, "source"}});
    return out;
  }
  out.record = DomainRecord{std::string(*category), *confidence, std::string(*source)};
  return out;
}

std::string default_policy_action(std::string_view category) {
  const bool allowed =
      category == "news" || category == "other" || category == "search" || category == "education";
  return allowed ? "allow" : "block";
}

std::string db_check_policy(std::string_view category, DbTimeBudget& budget) {
  StepClock clock(budget, CheckStep::CheckPolicy);
  auto connected = clock.connect(kCheckPolicyStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return "block";
  auto rows = lookup_rows(clock, kCheckPolicyStep, *conn, kCheckPolicySql, {DbParam::text(category)});
  if (!rows || rows->count() == 0) return default_policy_action(category);
  auto action = db_text(*rows, 0, 0);
  if (!action) {
    report_unreadable(kCheckPolicyStep, *rows, {{0, DbType::Text, "action"}});
    return default_policy_action(category);
  }
  return std::string(*action);
}

void db_increment_hit(std::string_view domain, DbTimeBudget& budget) {
  StepClock clock(budget, CheckStep::IncrementHit);
  auto connected = clock.connect(kIncrementHitStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return;
  const int64_t now = db_now_ns();
  conn->exec(kIncrementHitSql, {DbParam::text(domain), DbParam::bigint(now)});
}

std::optional<std::string> db_check_blocklist(std::string_view domain, DbTimeBudget& budget) {
  StepClock clock(budget, CheckStep::CheckBlocklist);
  auto connected = clock.connect(kCheckBlocklistStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return std::nullopt;
  auto rows = lookup_rows(clock, kCheckBlocklistStep, *conn, kCheckBlocklistSql, {DbParam::text(domain)});
  if (!rows || rows->count() == 0) return std::nullopt;
  auto category = db_text(*rows, 0, 0);
  if (!category) {
    report_unreadable(kCheckBlocklistStep, *rows, {{0, DbType::Text, "category"}});
    return std::nullopt;
  }
  return std::string(*category);
}

void db_log_traffic(const TrafficLogRow& row, DbTimeBudget& budget) {
  StepClock clock(budget, CheckStep::LogTraffic);
  auto connected = clock.connect(kLogTrafficStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return;
  StoredLogRow stored{.request_id = storable_text(row.request_id),
                      .device_id = storable_text(row.device_id),
                      .url = storable_text(row.url),
                      .domain = storable_text(row.domain),
                      .decision = storable_text(row.decision),
                      .tier = storable_text(row.tier),
                      .category = row.category ? std::optional<std::string>(storable_text(*row.category))
                                               : std::nullopt,
                      .reason = storable_text(row.reason),
                      .timestamp_ns = db_now_ns()};
  log_row_or_keep(*conn, std::move(stored));
}

std::string crawl_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  std::string out = "https://";
  out.append(url);
  return out;
}

void db_submit_cruncher(std::string_view domain, std::string_view url, DbTimeBudget& budget) {
  // Stored as the check's row stores them, so a URL with a NUL byte is queued too.
  const std::string stored_domain = storable_text(domain);
  const std::string target = storable_text(crawl_url(url));
  StepClock clock(budget, CheckStep::SubmitCruncher);
  auto connected = clock.connect(kSubmitCruncherStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return;
  const int64_t now = db_now_ns();
  conn->exec(kSubmitCruncherSql, {DbParam::text(stored_domain), DbParam::text(target), DbParam::bigint(now)});
}

}  // namespace brindlewick::db
