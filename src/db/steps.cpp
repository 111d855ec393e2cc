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
// classifier's text) carries "\u0000" still leaves its decision record; every other
// byte stays as it is.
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

// Time kept back from the steps before the log write for the write itself, so that a
// check whose earlier steps were slow still leaves its row. The write may use all that is
// left, so a hung database costs the check the time limit, no more.
constexpr DbClock::duration kLogTimeKept = std::chrono::seconds(2);

// Where a step stands in its check: its place in the slot queue, and whether time is kept
// back after it for the log write.
enum class StepPlace { First, BeforeLog, Log, AfterLog };

// Times one step against the work's budget: the step's deadline is what the budget has
// left (less the log write's time before the write), and the time the step took is
// charged when it ends.
class StepClock {
 public:
  StepClock(DbTimeBudget& budget, StepPlace place) : budget_(budget), place_(place), start_(DbClock::now()) {}
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;
  ~StepClock() { budget_.spend(DbClock::now() - start_ - uncounted_); }
  // Time of the step that is not database time (a new check's wait for its first slot).
  void leave_uncounted(DbClock::duration d) { uncounted_ += d; }
  DbClock::time_point deadline() const {
    const bool keeps = place_ == StepPlace::First || place_ == StepPlace::BeforeLog;
    return start_ + budget_.left() - (keeps ? std::min(kLogTimeKept, budget_.left()) : DbClock::duration::zero());
  }
  // The step's connection, on the URL check's share of the slots; the first step begins
  // the check into `begun`.
  DbConnectResult connect(std::string_view step, BegunCheck* begun = nullptr) const {
    return db_connect(step, deadline(), slot(), begun);
  }

 private:
  SlotClass slot() const {
    switch (place_) {
      case StepPlace::First:
        return SlotClass::UrlCheckBegin;
      case StepPlace::Log:
        return SlotClass::UrlCheckLog;
      case StepPlace::BeforeLog:
      case StepPlace::AfterLog:
        break;
    }
    return SlotClass::UrlCheckStep;
  }

  DbTimeBudget& budget_;
  StepPlace place_;
  DbClock::time_point start_;
  DbClock::duration uncounted_{};
};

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

DomainLookup db_lookup_domain(std::string_view domain, DbTimeBudget& budget) {
  StepClock clock(budget, StepPlace::First);
  DomainLookup out;
  auto connected = clock.connect(kLookupDomainStep, &out.begun);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) {
    out.busy = std::get<std::string>(connected) == kNoSlotError;
    return out;
  }
  clock.leave_uncounted(conn->begin_wait());
  auto rows = rows_of(conn->exec(kLookupDomainSql, {DbParam::text(domain)}));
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
  StepClock clock(budget, StepPlace::BeforeLog);
  auto connected = clock.connect(kCheckPolicyStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return "block";
  auto rows = rows_of(conn->exec(kCheckPolicySql, {DbParam::text(category)}));
  if (!rows || rows->count() == 0) return default_policy_action(category);
  auto action = db_text(*rows, 0, 0);
  if (!action) {
    report_unreadable(kCheckPolicyStep, *rows, {{0, DbType::Text, "action"}});
    return default_policy_action(category);
  }
  return std::string(*action);
}

void db_increment_hit(std::string_view domain, DbTimeBudget& budget) {
  StepClock clock(budget, StepPlace::BeforeLog);
  auto connected = clock.connect(kIncrementHitStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return;
  const int64_t now = db_now_ns();
  conn->exec(kIncrementHitSql, {DbParam::text(domain), DbParam::bigint(now)});
}

std::optional<std::string> db_check_blocklist(std::string_view domain, DbTimeBudget& budget) {
  StepClock clock(budget, StepPlace::BeforeLog);
  auto connected = clock.connect(kCheckBlocklistStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return std::nullopt;
  auto rows = rows_of(conn->exec(kCheckBlocklistSql, {DbParam::text(domain)}));
  if (!rows || rows->count() == 0) return std::nullopt;
  auto category = db_text(*rows, 0, 0);
  if (!category) {
    report_unreadable(kCheckBlocklistStep, *rows, {{0, DbType::Text, "category"}});
    return std::nullopt;
  }
  return std::string(*category);
}

void db_log_traffic(const TrafficLogRow& row, DbTimeBudget& budget) {
  StepClock clock(budget, StepPlace::Log);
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
  const std::string target = crawl_url(url);
  StepClock clock(budget, StepPlace::AfterLog);
  auto connected = clock.connect(kSubmitCruncherStep);
  auto* conn = std::get_if<DbConnection>(&connected);
  if (!conn) return;
  const int64_t now = db_now_ns();
  conn->exec(kSubmitCruncherSql, {DbParam::text(domain), DbParam::text(target), DbParam::bigint(now)});
}

}  // namespace brindlewick::db
