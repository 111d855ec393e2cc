// PostgreSQL access on libpq: db_connect with the built-in settings, statements with
// binary-safe parameters and typed reads of result cells.
//
// Every caller opens its own connection and drops it when done; nothing is pooled. The
// number of connections open at once in this process is bounded (kMaxOpenConnections):
// db_connect waits for a free slot rather than failing, because the server refuses
// connections past its max_connections and a refused connection turns a lookup into a
// miss. Never hold two connections at once in one thread.
//
// libpq is blocking: call these only off the server's I/O threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <libpq-fe.h>

namespace app {

inline constexpr int kMaxOpenConnections = 32;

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

// The rows of a successful statement, in binary result format; read with the typed
// getters below.
struct DbRows {
  PgResultPtr result;
  int count() const { return PQntuples(result.get()); }
};

// A statement's outcome: rows, or the client's error text (trailing white space cut).
using DbQueryResult = std::variant<DbRows, std::string>;

class DbConnection {
 public:
  DbConnection(DbConnection&&) noexcept;
  DbConnection& operator=(DbConnection&&) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection();

  // Runs one statement with its parameters bound separately (an unnamed prepare on
  // this connection). `sql` must be NUL-terminated.
  DbQueryResult exec(const char* sql, std::initializer_list<DbParam> params);

  PGconn* native() const { return conn_; }

 private:
  friend std::variant<DbConnection, std::string> db_connect_to(const char* conninfo, int connect_timeout_s);
  explicit DbConnection(PGconn* conn) : conn_(conn) {}
  void release();

  PGconn* conn_ = nullptr;
  bool reported_ = false;  // the "[db] Connection error" line is written once
};

// An open connection, or "db connect: " followed by the client's error text.
using DbConnectResult = std::variant<DbConnection, std::string>;

// How long one connect may take before it fails like any other connect failure. A
// server that accepts and never answers would otherwise hold a connection slot for ever.
inline constexpr int kConnectTimeoutSeconds = 10;

DbConnectResult db_connect();
// The same with other settings (tests point it at a closed port or a wrong password).
// `connect_timeout_s` applies unless `conninfo` sets connect_timeout itself; libpq
// treats values below 2 as 2.
DbConnectResult db_connect_to(const char* conninfo, int connect_timeout_s = kConnectTimeoutSeconds);

// Typed reads of one cell of DbRows. Each checks the column's type first and answers
// nothing for a column of another type or a NULL cell, so callers can treat a broken
// column expectation like a failed statement.
enum class DbType { Text, Real, BigInt };
bool db_column_is(const DbRows& rows, int column, DbType type);
bool db_is_null(const DbRows& rows, int row, int column);
std::optional<std::string_view> db_text(const DbRows& rows, int row, int column);
// A 4-byte `real` widened to double: a stored 0.95 reads 0.949999988079071.
std::optional<double> db_real(const DbRows& rows, int row, int column);
std::optional<int64_t> db_bigint(const DbRows& rows, int row, int column);

// Nanoseconds since the Unix epoch, the time the database steps store.
int64_t db_now_ns();

}  // namespace app
