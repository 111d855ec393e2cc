// The six database steps of the URL check. Each opens its own connection, runs one
// statement and turns every failure into its fixed fallback; none passes an error to
// its caller, and each failure (a time-out, an error, a row it cannot read) is one
// failure line on standard error. Each step may use what `budget` has left less the
// floors of the steps that may follow it (see step_floor), and is charged the time it
// took; the steps of a check that has begun get freed connection slots before a new check.
// The three lookups (domain, policy, blocklist) run their statement once more on a fresh
// connection when the first was lost or cut under it (see db_failure_worth_retry) and the step's
// share has time left; a connect that fails is not tried again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace brindlewick::db {

// The database steps of a URL check. A check runs them in one of three orders: lookup,
// policy, hit, log; lookup, blocklist, log; lookup, log, crawl queue.
enum class CheckStep { LookupDomain, CheckPolicy, IncrementHit, CheckBlocklist, LogTraffic, SubmitCruncher };

// The least time of the check's limit a step has whatever the steps before it took: they
// leave the floors of every step that may still follow them. The floors of each order add
// up to at most kDbTimeLimit, and time a step leaves unused goes on to the steps after it.
DbClock::duration step_floor(CheckStep step);
// How long a step may take when the check has `left` of its database time: `left` less
// the floors of the steps that may follow it (nothing below zero).
DbClock::duration step_share(CheckStep step, DbClock::duration left);

struct DomainRecord {
  std::string category;
  double confidence = 0;  // the stored 4-byte real, widened
  std::string source;
};

struct DomainLookup {
  std::optional<DomainRecord> record = {};  // nothing on a miss or any failure
  // The check could not begin: the server's own connection slots stayed taken for
  // kCheckBeginWait. The check is refused as busy, not decided without its tables.
  bool busy = false;
  // The check has begun: held until it is done with the database (or ended before work
  // that needs none, such as the classifier chain).
  BegunCheck begun = {};
};

// The check's first step (a new check's place in the slot queue): the first `domains`
// row for the domain.
DomainLookup db_lookup_domain(std::string_view domain, DbTimeBudget& budget);

// The action of the first 'central' policy row of the category. Without a row (or when
// the statement fails) the default rule: "allow" for exactly news, other, search and
// education, "block" otherwise. "block" when no connection can be opened.
std::string db_check_policy(std::string_view category, DbTimeBudget& budget);
std::string default_policy_action(std::string_view category);

// Raises hit_count by one and sets last_updated to now on every row of the domain.
void db_increment_hit(std::string_view domain, DbTimeBudget& budget);

// The category of the first active `blocklist` row of the domain; nothing otherwise.
std::optional<std::string> db_check_blocklist(std::string_view domain, DbTimeBudget& budget);

struct TrafficLogRow {
  std::string_view request_id = {};
  std::string_view device_id = {};
  std::string_view url = {};
  std::string_view domain = {};
  std::string_view decision = {};
  std::string_view tier = {};
  std::optional<std::string_view> category = {};  // NULL when the verdict has none
  std::string_view reason = {};
};
// Writes the row with school "central" and the current time. A NUL byte, which a
// PostgreSQL text cannot hold, is stored as U+FFFD so the row is never lost to it. A row
// whose insert fails for a passing reason (a locked table, a pooler's cut) is kept and
// written later in the background, once (see log_row_writer.h).
void db_log_traffic(const TrafficLogRow& row, DbTimeBudget& budget);

// Queues the domain for crawling as "pending" unless it is queued already. The URL to
// crawl is the URL itself when it contains "://", else "https://" followed by it. A NUL
// byte is stored as U+FFFD, as in the log row.
void db_submit_cruncher(std::string_view domain, std::string_view url, DbTimeBudget& budget);
std::string crawl_url(std::string_view url);

}  // namespace brindlewick::db
