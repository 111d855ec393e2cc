// PostgreSQL access on libpq: db_connect with the built-in settings, statements with
// binary-safe parameters and typed reads of result cells.
//
// Every caller opens its own connection and drops it when done; nothing is pooled. The
// number of connections open at once in this process is bounded (kMaxOpenConnections):
// db_connect waits for a free slot rather than failing at once, because the server
// refuses connections past its max_connections and a refused connection turns a lookup
// into a miss. Never hold two connections at once in one thread.
//
// Every wait (for a slot, the connect, each statement) ends at the connection's
// deadline: a locked table, a hung server or a lost network costs a step at most the
// time limit, never longer. The deadline bounds waiting on the database: an answer that
// came before this process's thread ran again is still taken. A statement past its
// deadline is cancelled on the server and its connection dropped from the step: its
// answer is read after the cancel in the background, so that the caller may learn
// whether it took effect after all (settle_late), and the connection closed then (such
// connections, at most kMaxOpenConnections, no longer count against the bound). Each
// failure writes one line through failure_log.
//
// These calls block the calling thread: call them only off the server's I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <libpq-fe.h>

#include "db/connection_slots.h"

namespace brindlewick::db {

inline constexpr int kMaxOpenConnections = 32;

// URL checks together hold at most kMaxUrlCheckConnections slots, so that a flood of
// checks leaves the statistics and the domain lookup a connection. Those other callers
// hold more than the rest (kMaxOpenConnections - kMaxUrlCheckConnections) only while no
// check waits, so a flood of them cannot starve the checks; a freed slot goes to a
// begun check's log write and steps first (see SlotClass for the order).
inline constexpr int kMaxUrlCheckConnections = 24;

// URL check connections in their connect (handshake and authentication) at once. The
// server takes new connections about one at a time, at the same rate however many wait;
// past a few at once, more only wait longer in its queue, where they cannot be ordered.
// Held here instead, the connect of a log write or of a begun check's step goes first.
// A check's slot comes with its turn to connect, so no slot is held idle for the turn.
inline constexpr int kMaxUrlCheckConnects = 8;

using DbClock = std::chrono::steady_clock;

// How long one database step may take, the wait for a connection slot and the connect
// included, before it takes its fallback like any other failure.
inline constexpr std::chrono::seconds kDbTimeLimit{10};

// How long a new URL check waits for the slot of its first step (SlotClass::UrlCheckBegin)
// at most. Past it the server's own slots are full and the check is refused as busy
// rather than decided without its tables. The wait is not counted in the check's time
// limit (see DbConnection::begin_wait), so a check that begins has the whole limit for
// its steps.
inline constexpr std::chrono::seconds kCheckBeginWait{5};

// The error of a statement (and of every later one on its connection) that did not end
// by the connection's deadline.
inline constexpr std::string_view kStatementTimeoutError = "timeout expired";

// What became of a statement that ran past its deadline, learnt by reading its answer
// after the cancel: it took effect (it committed before the cancel came), it did not,
// or nobody can know (the connection was lost, or the answer did not come in time).
enum class LateOutcome { Done, NotDone, Unknown };

// How long the answer of a cancelled statement is waited for at most. The server answers
// a cancel at once; past this it is hung or out of reach.
inline constexpr std::chrono::seconds kLateAnswerWait{5};

// Whether a failed statement is worth another try later: it may well succeed then (a lock
// wait given up, a deadlock, a cancel this process did not send, a connection a pooler cut
// or that was lost). A failure the database would give again (a full disk, a missing
// table, a changed column) is not. `sqlstate` is empty when the server sent none.
bool db_failure_worth_retry(std::string_view sqlstate, bool connection_lost);

// The error of a connect that found no free slot in time.
inline constexpr std::string_view kNoSlotError = "db connect: timeout expired waiting for a free connection slot";

// Database time shared by the steps of one piece of work (a URL check): each step may
// use what the steps before it left (a URL check's steps less what the steps after them
// keep, see step_share), so a hung database costs the work the limit once, not once per
// step. Time spent elsewhere (the classifier chain) is not counted.
class DbTimeBudget {
 public:
  explicit DbTimeBudget(DbClock::duration total = kDbTimeLimit) : left_(total) {}
  DbClock::duration left() const { return left_; }
  bool used_up() const { return left_ <= DbClock::duration::zero(); }
  void spend(DbClock::duration d) { left_ = d >= left_ ? DbClock::duration::zero() : left_ - d; }

 private:
  DbClock::duration left_;
};

// A URL check that has begun (its first step was granted a slot), until it is done with
// the database: at most kMaxUrlCheckConnections checks have begun and not ended at once,
// so the steps of those begun are not left waiting behind new checks that took the
// slots between them. Ends when destroyed or with end(). Move-only.
class BegunCheck {
 public:
  BegunCheck() = default;
  BegunCheck(BegunCheck&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BegunCheck& operator=(BegunCheck&& other) noexcept {
    if (this != &other) {
      end();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  BegunCheck(const BegunCheck&) = delete;
  BegunCheck& operator=(const BegunCheck&) = delete;
  ~BegunCheck() { end(); }
  void end();

 private:
  friend std::variant<class DbConnection, std::string> db_connect_to(const char*, DbClock::time_point,
                                                                     std::string_view, SlotClass, BegunCheck*);
  explicit BegunCheck(bool held) : held_(held) {}
  bool held_ = false;
};

// postgres URL of the built-in connection: user and database "brindlewick" on the
// loopback host name, port 5432, no TLS and no GSS encryption.
extern const char* const kPostgresConnection;

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// One statement parameter: text (any bytes, sent with its length), a 64-bit integer,
// or SQL NULL (typed text).
class DbParam {
 public:
  static DbParam text(std::string_view v);
  static DbParam bigint(int64_t v);
  static DbParam null_text();

  Oid type() const { return type_; }
  const char* data() const { return is_null_ ? nullptr : (type_ == kInt8 ? int8_ : text_.data()); }
  int length() const { return type_ == kInt8 ? 8 : static_cast<int>(text_.size()); }

  static constexpr Oid kText = 25;
  static constexpr Oid kInt8 = 20;

 private:
  Oid type_ = kText;
  bool is_null_ = false;
  std::string_view text_;
  char int8_[8] = {};  // big-endian, the binary wire form of int8
};

enum class DbType { Text, Real, BigInt };

// The rows of a successful statement, in binary result format; read with the typed
// getters below.
struct DbRows {
  PgResultPtr result;
  int count() const { return PQntuples(result.get()); }
};

// A statement's outcome: rows, or the client's error text (trailing white space cut).
using DbQueryResult = std::variant<DbRows, std::string>;

struct LateStatement;  // a statement past its deadline, settled in the background

class DbConnection {
 public:
  DbConnection(DbConnection&&) noexcept;
  DbConnection& operator=(DbConnection&&) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection();

  // Runs one statement with its parameters bound separately (an unnamed prepare on
  // this connection). `sql` must be NUL-terminated. Past the connection's deadline the
  // connection is dropped (the statement is late(), cancelled when settled), and this and
  // every later statement fail with "timeout expired".
  DbQueryResult exec(const char* sql, std::initializer_list<DbParam> params);

  std::string_view step() const { return step_; }
  // Statements can still run: not dropped by a time-out, not lost.
  bool open() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
  // The last statement failed in a way worth another try later (see db_failure_worth_retry).
  // A statement past its deadline is not counted here: its outcome is found by
  // settle_late.
  bool failed_worth_retry() const { return failed_worth_retry_; }

  // The last statement ran past its deadline: a thread of its own cancels it, reads its
  // answer (at most kLateAnswerWait) and closes its connection.
  bool late() const { return late_ != nullptr; }
  // Calls `then` with what became of the late statement: on that thread once known, or at
  // once when known already (Unknown at once when no such thread could start). Without a
  // late statement, nothing happens.
  void settle_late(std::function<void(LateOutcome)> then);
  // What became of it, waiting on the calling thread until `deadline` at most.
  LateOutcome settle_late_now(DbClock::time_point deadline);

  // How long a URL check's first step waited for its slot. That wait is the server's own
  // queue, not database time: the check's time limit starts when it has its slot.
  DbClock::duration begin_wait() const { return begin_wait_; }

 private:
  friend std::variant<DbConnection, std::string> db_connect_to(const char* conninfo, DbClock::time_point deadline,
                                                               std::string_view step, SlotClass slot,
                                                               BegunCheck* begun);
  DbConnection(PGconn* conn, std::string_view step, DbClock::time_point deadline, SlotClass slot,
               DbClock::duration begin_wait)
      : conn_(conn), step_(step), deadline_(deadline), slot_(slot), begin_wait_(begin_wait) {}
  void release();
  std::string fail(const PGresult* result);
  std::string time_out();

  PGconn* conn_ = nullptr;
  std::string_view step_;  // a literal: names the step in failure lines
  DbClock::time_point deadline_;
  SlotClass slot_ = SlotClass::General;
  DbClock::duration begin_wait_{};
  bool reported_ = false;  // the "[db] Connection error" line is written once
  bool failed_worth_retry_ = false;
  std::string dropped_error_;  // set once the connection was dropped by a failure
  // The connection of a statement past its deadline, whose answer was not read; it no
  // longer holds a slot. Settled (cancelled, answer read, closed) when dropped.
  std::shared_ptr<LateStatement> late_;
};

// An open connection, or "db connect: " followed by the client's error text.
using DbConnectResult = std::variant<DbConnection, std::string>;

// A connection for the step `step` (a literal; failure lines name it) whose every wait
// ends by `deadline`. The first step of a URL check (SlotClass::UrlCheckBegin) begins the
// check: `begun` holds it from then on (without it, the check ends with the connect).
DbConnectResult db_connect(std::string_view step, DbClock::time_point deadline,
                           SlotClass slot = SlotClass::General, BegunCheck* begun = nullptr);
// The same with the whole time limit from now.
DbConnectResult db_connect(std::string_view step = "connection");
// The same with other settings (tests point it at a closed port or a wrong password).
DbConnectResult db_connect_to(const char* conninfo, DbClock::time_point deadline = DbClock::now() + kDbTimeLimit,
                              std::string_view step = "connection", SlotClass slot = SlotClass::General,
                              BegunCheck* begun = nullptr);

// For the end of the process: from now on a statement past its deadline is dropped
// without a cancel, and the cancels already running are waited for until `deadline`.
// True when none is left running. (A pooler in front of the server fails when a
// cancel request's connection closes before the cancel has gone through.)
bool db_end_cancels(DbClock::time_point deadline);

// One failure line for the step (source "database step <step>"). The steps use it for a
// result they cannot read; connects and statements report their own failures.
void db_report_failure(std::string_view step, std::string_view kind, std::string_view message);

// Why a cell cannot be read as `type`, for a failure line ("confidence: type oid 701,
// expected real", "category: NULL"); empty when it can.
std::string db_cell_problem(const DbRows& rows, int row, int column, DbType type, std::string_view name);

// Typed reads of one cell of DbRows. Each checks the column's type first and answers
// nothing for a column of another type or a NULL cell, so callers can treat a broken
// column expectation like a failed statement.
bool db_column_is(const DbRows& rows, int column, DbType type);
bool db_is_null(const DbRows& rows, int row, int column);
std::optional<std::string_view> db_text(const DbRows& rows, int row, int column);
// A 4-byte `real` widened to double: a stored 0.95 reads 0.949999988079071.
std::optional<double> db_real(const DbRows& rows, int row, int column);
std::optional<int64_t> db_bigint(const DbRows& rows, int row, int column);

// Nanoseconds since the Unix epoch, the time the database steps store.
int64_t db_now_ns();

}  // namespace brindlewick::db
