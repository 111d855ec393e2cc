#include "db/connection.h"

#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "failure_log.h"

namespace brindlewick::db {

const char* const kPostgresConnection =
    "postgres://brindlewick:quidfernhax9361@localhost:5432/brindlewick"
    "?sslmode=disable&gssencmode=disable";

namespace {

// The process's connection slots, with the URL checks' turns to connect
// (kMaxUrlCheckConnects): a check's slot comes with its turn, so a check never holds a
// slot idle while it waits to connect, and the connect of a log write or of a begun
// check's step goes first. Other callers connect at once.
ConnectionSlots& connection_slots() {
  static ConnectionSlots slots(kMaxOpenConnections, kMaxUrlCheckConnections, kMaxUrlCheckConnects,
                               kMaxUrlCheckConnections);
  return slots;
}

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

std::string trimmed_message(const char* message) {
  std::string_view s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

constexpr Oid kOidName = 19;
constexpr Oid kOidInt8 = 20;
constexpr Oid kOidText = 25;
constexpr Oid kOidFloat4 = 700;
constexpr Oid kOidBpchar = 1042;
constexpr Oid kOidVarchar = 1043;

// libpq's texts may span lines ("...\n\tThis probably means..."); the driver line is one.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || (in_break && (c == '\t' || c == ' '))) {
      in_break = true;
      continue;
    }
    if (in_break) out.push_back(' ');
    in_break = false;
    out.push_back(c);
  }
  return out;
}

uint64_t read_be(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

constexpr const char* kTimeoutExpired = "timeout expired";

enum class Wait { Ready, TimedOut, Failed };

// Waits until the connection's socket is readable (or writable, with `for_write`) or the
// deadline passes. The deadline bounds the wait for the database, not this process's
// own pace: a thread that runs again only after the deadline still looks once, without
// waiting, and takes an answer that came meanwhile.
Wait wait_socket(PGconn* conn, bool for_write, DbClock::time_point deadline) {
  const int fd = PQsocket(conn);
  if (fd < 0) return Wait::Failed;
  for (;;) {
    const auto left = deadline - DbClock::now();
    const int64_t ms =
        left <= DbClock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT | POLLIN : POLLIN), 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (r > 0) return Wait::Ready;
    if (r == 0 && ms == 0) return Wait::TimedOut;
    if (r < 0 && errno != EINTR) return Wait::Failed;
  }
}

// The cancels running in the background. A pooler in front of the server fails when a
// cancel request's own connection closes before the pooler has passed it on and ended
// it (measured: the pooler exits), and the process ending closes every socket; so the
// process waits for them before it ends (db_end_cancels), and none starts after that.
class CancelsInFlight {
 public:
  // False when no cancel may start: kMaxCancelsInFlight are running, or the process ends.
  bool try_begin() {
    std::lock_guard lock(mutex_);
    if (ending_ || count_ >= kMaxCancelsInFlight) return false;
    ++count_;
    return true;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_left_.notify_all();
  }
  bool stop_and_wait(DbClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ending_ = true;
    return none_left_.wait_until(lock, deadline, [this] { return count_ == 0; });
  }

 private:
  static constexpr int kMaxCancelsInFlight = kMaxOpenConnections;
  std::mutex mutex_;
  std::condition_variable none_left_;
  int count_ = 0;
  bool ending_ = false;
};

// Never destroyed: a detached cancel thread may still end its cancel while the process
// exits.
CancelsInFlight& cancels_in_flight() {
  static auto* cancels = new CancelsInFlight;
  return *cancels;
}

// Reads the answer of a statement whose cancel went out, until the connection is ready
// again or `deadline`: what became of the statement. An error the server sent ends the
// statement's transaction unrun, a cancel that came too late leaves its success; the
// commit is certain only once the connection is ready for the next statement.
LateOutcome read_late_answer(PGconn* conn, DbClock::time_point deadline) {
  LateOutcome seen = LateOutcome::Unknown;
  for (;;) {
    while (PQisBusy(conn)) {
      if (wait_socket(conn, /*for_write=*/false, deadline) != Wait::Ready || !PQconsumeInput(conn))
        return seen == LateOutcome::NotDone ? seen : LateOutcome::Unknown;
    }
    PgResultPtr result(PQgetResult(conn));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (seen == LateOutcome::Unknown) seen = LateOutcome::Done;
    } else if (status == PGRES_FATAL_ERROR && seen != LateOutcome::NotDone) {
      // A connection failure (SQLSTATE class 08, from a pooler, or none from the client
      // itself) says nothing of the statement.
      const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      const bool from_server = state != nullptr && std::string_view(state).substr(0, 2) != "08";
      seen = from_server ? LateOutcome::NotDone : LateOutcome::Unknown;
    }
    if (PQstatus(conn) == CONNECTION_BAD) break;
  }
  if (PQstatus(conn) == CONNECTION_BAD && seen == LateOutcome::Done) return LateOutcome::Unknown;
  return seen;
}

// Cancels the statement of a connection past its deadline, reads its answer and closes
// the connection. Closing the socket alone leaves a statement that waits on a lock
// running, and holding a server connection, until the lock frees; then it may still
// commit, unknown to this process. A pooler forwards a cancel only while its client is
// still connected, so the close comes after the cancel. PQcancel returns once the other
// end has closed the cancel request's connection, so neither socket closes while the
// cancel is still on its way. (A statement not yet sent whole is still sent by the read:
// it may run too.)
LateOutcome cancel_read_and_close(PGconn* conn, DbClock::time_point deadline) {
  LateOutcome outcome = LateOutcome::Unknown;
  if (PGcancel* cancel = PQgetCancel(conn)) {
    char error[256];
    if (PQcancel(cancel, error, sizeof error)) outcome = read_late_answer(conn, deadline);
    PQfreeCancel(cancel);
  }
  PQfinish(conn);
  return outcome;
}

}  // namespace

// A statement past its deadline, settled on a thread of its own (a cancel opens a new
// connection to the server and can hang as long as the server is out of reach). Its
// outcome goes to what its connection hands it (settle_late), at once when known already.
struct LateStatement {
  std::mutex mu;
  std::condition_variable known;
  std::optional<LateOutcome> outcome;
  std::function<void(LateOutcome)> then;

  void settle(LateOutcome o) {
    std::function<void(LateOutcome)> f;
    {
      std::lock_guard lock(mu);
      outcome = o;
      f = std::move(then);
      known.notify_all();
    }
    run(f, o);
  }
  void hand(std::function<void(LateOutcome)> f) {
    LateOutcome o;
    {
      std::lock_guard lock(mu);
      if (!outcome) {
        then = std::move(f);
        return;
      }
      o = *outcome;
    }
    run(f, o);
  }
  LateOutcome wait_until(DbClock::time_point deadline) {
    std::unique_lock lock(mu);
    known.wait_until(lock, deadline, [this] { return outcome.has_value(); });
    return outcome.value_or(LateOutcome::Unknown);
  }
  // `f` keeps rows and writes failure lines; nothing may leave a detached thread.
  static void run(const std::function<void(LateOutcome)>& f, LateOutcome o) {
    if (!f) return;
    try {
      f(o);
    } catch (...) {
    }
  }
};

namespace {

// Starts the settling of a late statement's connection. When no cancel may start (see
// CancelsInFlight) the connection is closed without one, and nobody can know the outcome.
std::shared_ptr<LateStatement> settle_in_background(PGconn* conn) {
  auto late = std::make_shared<LateStatement>();
  if (cancels_in_flight().try_begin()) {
    try {
      std::thread([conn, late] {
        late->settle(cancel_read_and_close(conn, DbClock::now() + kLateAnswerWait));
        cancels_in_flight().end();  // after the outcome's use: the end of the process waits for it
      }).detach();
      return late;
    } catch (const std::system_error&) {
      cancels_in_flight().end();
    }
  }
  PQfinish(conn);
  late->settle(LateOutcome::Unknown);
  return late;
}

// libpq's notices (a server's warnings, and a FATAL it sends to an idle connection as it
// shuts down) go through the failure log rather than straight to standard error, so an
// outage that ends every connection at once cannot drown the log. libpq is C: nothing may
// unwind through it, so a notice that cannot be reported (out of memory) is dropped.
void report_notice(void*, const char* message) noexcept {
  try {
    failure_log::report("database server", "notice", one_line(trimmed_message(message)));
  } catch (...) {
  }
}

std::string_view type_word(DbType type) {
  switch (type) {
    case DbType::Text:
      return "text";
    case DbType::Real:
      return "real";
    case DbType::BigInt:
      return "bigint";
  }
  return "?";
}

}  // namespace

bool db_end_cancels(DbClock::time_point deadline) { return cancels_in_flight().stop_and_wait(deadline); }

bool db_failure_worth_retry(std::string_view sqlstate, bool connection_lost) {
  if (connection_lost) return true;
  // Connection exceptions (a pooler's cut), serialization failures and deadlocks, lock
  // waits given up, cancels and shutdowns, too many connections.
  const std::string_view klass = sqlstate.substr(0, 2);
  return klass == "08" || klass == "40" || sqlstate == "55P03" || klass == "57" || sqlstate == "53300";
}

void db_report_failure(std::string_view step, std::string_view kind, std::string_view message) {
  std::string source = "database step ";
  source.append(step);
  failure_log::report(source, kind, one_line(message));
}

DbParam DbParam::text(std::string_view v) {
  DbParam p;
  p.type_ = kText;
  p.text_ = v;
  return p;
}

DbParam DbParam::bigint(int64_t v) {
  DbParam p;
  p.type_ = kInt8;
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) p.int8_[i] = static_cast<char>(u & 0xFF);
  return p;
}

DbParam DbParam::null_text() {
  DbParam p;
  p.type_ = kText;
  p.is_null_ = true;
  return p;
}

DbConnection::DbConnection(DbConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      step_(other.step_),
      deadline_(other.deadline_),
      slot_(other.slot_),
      begin_wait_(other.begin_wait_),
      reported_(other.reported_),
      failed_worth_retry_(other.failed_worth_retry_),
      dropped_error_(std::move(other.dropped_error_)),
      late_(std::move(other.late_)) {}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    step_ = other.step_;
    deadline_ = other.deadline_;
    slot_ = other.slot_;
    begin_wait_ = other.begin_wait_;
    reported_ = other.reported_;
    failed_worth_retry_ = other.failed_worth_retry_;
    dropped_error_ = std::move(other.dropped_error_);
    late_ = std::move(other.late_);
  }
  return *this;
}

DbConnection::~DbConnection() { release(); }

void DbConnection::release() {
  late_.reset();
  if (!conn_) return;
  PQfinish(conn_);
  conn_ = nullptr;
  connection_slots().release(slot_);
}

void DbConnection::settle_late(std::function<void(LateOutcome)> then) {
  if (late_ == nullptr) return;
  std::exchange(late_, nullptr)->hand(std::move(then));
}

LateOutcome DbConnection::settle_late_now(DbClock::time_point deadline) {
  if (late_ == nullptr) return LateOutcome::Unknown;
  return std::exchange(late_, nullptr)->wait_until(deadline);
}

// The statement ran out of time: the connection, whose state is unknown now, is dropped
// from this step and no longer holds a slot. The statement is cancelled on the server at
// once and its answer read in the background (see settle_late).
std::string DbConnection::time_out() {
  late_ = settle_in_background(std::exchange(conn_, nullptr));
  connection_slots().release(slot_);
  dropped_error_ = kTimeoutExpired;
  db_report_failure(step_, "timeout", "no answer within the time limit; statement cancelled");
  return dropped_error_;
}

// The client's error text for a failed statement, with its failure line (and the driver's
// line when the connection itself ended).
std::string DbConnection::fail(const PGresult* result) {
  std::string error = trimmed_message(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (error.empty()) error = trimmed_message(PQerrorMessage(conn_));
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const bool lost = PQstatus(conn_) == CONNECTION_BAD;
  failed_worth_retry_ = db_failure_worth_retry(sqlstate ? sqlstate : "", lost);
  if (lost) {
    // Later statements on a lost connection fail alike; the loss was heard once.
    if (reported_) return error;
    // The connection ended in an error: the one line the database driver prints.
    reported_ = true;
    failure_log::write_line("[db] Connection error: " + one_line(error));
  }
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  db_report_failure(step_, sqlstate ? sqlstate : (lost ? "connection lost" : "statement"),
                    primary ? primary : error);
  return error;
}

DbQueryResult DbConnection::exec(const char* sql, std::initializer_list<DbParam> params) {
  failed_worth_retry_ = false;
  if (!conn_) return dropped_error_.empty() ? std::string("no connection") : dropped_error_;
  const size_t n = params.size();
  // Statements here have at most nine parameters; no allocation on this path.
  constexpr size_t kMax = 16;
  Oid types[kMax];
  const char* values[kMax];
  int lengths[kMax];
  int formats[kMax];
  if (n > kMax) return std::string("too many statement parameters");
  size_t i = 0;
  for (const DbParam& p : params) {
    types[i] = p.type();
    values[i] = p.data();
    lengths[i] = p.length();
    formats[i] = 1;  // binary: text goes with its length, so a NUL byte cuts nothing
    ++i;
  }
  if (!PQsendQueryParams(conn_, sql, static_cast<int>(n), types, values, lengths, formats, 1)) return fail(nullptr);
  // Non-blocking: the statement may not have left yet.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return fail(nullptr);
    const Wait w = wait_socket(conn_, /*for_write=*/true, deadline_);
    if (w == Wait::TimedOut) return time_out();
    if (w == Wait::Failed || !PQconsumeInput(conn_)) return fail(nullptr);
  }
  // One statement gives one result; an error result wins over any other.
  PgResultPtr kept;
  for (;;) {
    while (PQisBusy(conn_)) {
      const Wait w = wait_socket(conn_, /*for_write=*/false, deadline_);
      if (w == Wait::TimedOut) return time_out();
      if (w == Wait::Failed || !PQconsumeInput(conn_)) break;  // PQgetResult reports it
    }
    PgResultPtr next(PQgetResult(conn_));
    if (!next) break;
    if (!kept || PQresultStatus(next.get()) == PGRES_FATAL_ERROR) kept = std::move(next);
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  const ExecStatusType status = kept ? PQresultStatus(kept.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return DbRows{std::move(kept)};
  return fail(kept.get());
}

void BegunCheck::end() {
  if (std::exchange(held_, false)) connection_slots().end_check();
}

DbConnectResult db_connect(std::string_view step, DbClock::time_point deadline, SlotClass slot, BegunCheck* begun) {
  return db_connect_to(kPostgresConnection, deadline, step, slot, begun);
}

DbConnectResult db_connect(std::string_view step) { return db_connect(step, DbClock::now() + kDbTimeLimit); }

DbConnectResult db_connect_to(const char* conninfo, DbClock::time_point deadline, std::string_view step,
                              SlotClass slot, BegunCheck* begun) {
  if (deadline <= DbClock::now()) {
    db_report_failure(step, "timeout", "skipped: earlier steps used up the time limit");
    return std::string("db connect: ") + kTimeoutExpired;
  }
  // A new URL check waits for its first slot at most kCheckBeginWait, and that wait
  // moves its deadline: the check's time limit starts once it has begun.
  const bool begins = slot == SlotClass::UrlCheckBegin;
  const auto asked = DbClock::now();
  const auto slot_deadline = begins ? asked + kCheckBeginWait : deadline;
  // Held until the connection has it: any failure (or throw) on the way gives it back.
  ConnectionSlots::Hold hold = connection_slots().hold_until(slot_deadline, slot);
  const auto begin_wait = begins ? DbClock::now() - asked : DbClock::duration::zero();
  deadline += begin_wait;
  if (!hold.held()) {
    db_report_failure(step, "no connection slot",
                      begins ? "all connection slots stayed taken; the URL check is answered busy"
                             : "all connection slots stayed taken for the time limit");
    return std::string(kNoSlotError);
  }
  // Keep-alives find a peer that vanished while the connection sat idle. None of these
  // is a start-up parameter, so a pooler in front of the server never sees them.
  // Parameters are applied in order, so the same settings inside `conninfo` win.
  const char* const keywords[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                  "dbname", nullptr};
  const char* const values[] = {"1", "10", "5", "2", conninfo, nullptr};
  PgConnPtr conn(PQconnectStartParams(keywords, values, /*expand_dbname=*/1));
  if (!conn) {
    hold.reset();
    db_report_failure(step, "connect", "out of memory");
    return std::string("db connect: out of memory");
  }
  PQsetNoticeProcessor(conn.get(), report_notice, nullptr);
  const auto give_up = [&](std::string_view kind, std::string error) -> DbConnectResult {
    conn.reset();
    hold.reset();
    db_report_failure(step, kind, error);
    return "db connect: " + error;
  };
  // Drive the connect as libpq asks: start as if it had asked to wait for writing.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(conn.get()) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    const Wait w = wait_socket(conn.get(), polling == PGRES_POLLING_WRITING, deadline);
    if (w == Wait::TimedOut) return give_up("timeout", kTimeoutExpired);
    if (w == Wait::Failed) break;
    polling = PQconnectPoll(conn.get());
  }
  hold.end_connect();
  if (PQstatus(conn.get()) != CONNECTION_OK) return give_up("connect", trimmed_message(PQerrorMessage(conn.get())));
  // Statements are sent without blocking and waited for up to the deadline.
  if (PQsetnonblocking(conn.get(), 1) != 0) return give_up("connect", trimmed_message(PQerrorMessage(conn.get())));
  // The connection releases its slot from here on, and the caller ends a check begun here;
  // nothing below throws.
  hold.hand_on();
  if (slot == SlotClass::UrlCheckBegin) {
    BegunCheck check(true);
    if (begun != nullptr) *begun = std::move(check);
  }
  return DbConnection(conn.release(), step, deadline, slot, begin_wait);
}

std::string db_cell_problem(const DbRows& rows, int row, int column, DbType type, std::string_view name) {
  std::string problem(name);
  const PGresult* r = rows.result.get();
  if (column < 0 || column >= PQnfields(r)) return problem + ": not in the result";
  if (!db_column_is(rows, column, type))
    return problem + ": type oid " + std::to_string(PQftype(r, column)) + ", expected " + std::string(type_word(type));
  if (row < 0 || row >= rows.count()) return problem + ": no such row";
  if (db_is_null(rows, row, column)) return problem + ": NULL";
  const int length = PQgetlength(r, row, column);
  if ((type == DbType::Real && length != 4) || (type == DbType::BigInt && length != 8))
    return problem + ": " + std::to_string(length) + " bytes";
  return {};
}

bool db_column_is(const DbRows& rows, int column, DbType type) {
  const PGresult* r = rows.result.get();
  if (column < 0 || column >= PQnfields(r) || PQfformat(r, column) != 1) return false;
  const Oid oid = PQftype(r, column);
  switch (type) {
    case DbType::Text:
      return oid == kOidText || oid == kOidVarchar || oid == kOidBpchar || oid == kOidName;
    case DbType::Real:
      return oid == kOidFloat4;
    case DbType::BigInt:
      return oid == kOidInt8;
  }
  return false;
}

bool db_is_null(const DbRows& rows, int row, int column) {
  return PQgetisnull(rows.result.get(), row, column) != 0;
}

std::optional<std::string_view> db_text(const DbRows& rows, int row, int column) {
  if (!db_column_is(rows, column, DbType::Text) || row < 0 || row >= rows.count() ||
      db_is_null(rows, row, column))
    return std::nullopt;
  const PGresult* r = rows.result.get();
  return std::string_view(PQgetvalue(r, row, column), static_cast<size_t>(PQgetlength(r, row, column)));
}

std::optional<double> db_real(const DbRows& rows, int row, int column) {
  if (!db_column_is(rows, column, DbType::Real) || row < 0 || row >= rows.count() ||
      db_is_null(rows, row, column) || PQgetlength(rows.result.get(), row, column) != 4)
    return std::nullopt;
  const auto bits = static_cast<uint32_t>(read_be(PQgetvalue(rows.result.get(), row, column), 4));
  return static_cast<double>(std::bit_cast<float>(bits));
}

std::optional<int64_t> db_bigint(const DbRows& rows, int row, int column) {
  if (!db_column_is(rows, column, DbType::BigInt) || row < 0 || row >= rows.count() ||
      db_is_null(rows, row, column) || PQgetlength(rows.result.get(), row, column) != 8)
    return std::nullopt;
  return static_cast<int64_t>(read_be(PQgetvalue(rows.result.get(), row, column), 8));
}

int64_t db_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

}  // namespace brindlewick::db
