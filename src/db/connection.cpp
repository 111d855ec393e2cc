#include "db/connection.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <utility>
#include <semaphore>
#include <string>

namespace app {

const char* const kPostgresConnection =
    "postgres://brindlewick:quidfernhax9361@localhost:5432/brindlewick"
    "?sslmode=disable&gssencmode=disable";

namespace {

// Bounds the connections this process holds open at once (see the header).
std::counting_semaphore<kMaxOpenConnections>& connection_slots() {
  static std::counting_semaphore<kMaxOpenConnections> slots(kMaxOpenConnections);
  return slots;
}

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

}  // namespace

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
    : conn_(std::exchange(other.conn_, nullptr)), reported_(other.reported_) {}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    reported_ = other.reported_;
  }
  return *this;
}

DbConnection::~DbConnection() { release(); }

void DbConnection::release() {
  if (!conn_) return;
  PQfinish(conn_);
  conn_ = nullptr;
  connection_slots().release();
}

DbQueryResult DbConnection::exec(const char* sql, std::initializer_list<DbParam> params) {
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
  PgResultPtr res(PQexecParams(conn_, sql, static_cast<int>(n), types, values, lengths, formats, 1));
  const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return DbRows{std::move(res)};

  std::string error = trimmed_message(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn_));
  if (error.empty()) error = trimmed_message(PQerrorMessage(conn_));
  if (PQstatus(conn_) == CONNECTION_BAD && !reported_) {
    // The connection ended in an error: the one line the database layer ever prints.
    reported_ = true;
    std::fprintf(stderr, "[db] Connection error: %s\n", one_line(error).c_str());
  }
  return error;
}

DbConnectResult db_connect() { return db_connect_to(kPostgresConnection); }

DbConnectResult db_connect_to(const char* conninfo, int connect_timeout_s) {
  connection_slots().acquire();
  // Parameters are applied in order, so a connect_timeout inside `conninfo` wins.
  const std::string timeout = std::to_string(connect_timeout_s);
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {timeout.c_str(), conninfo, nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (!conn) {
    connection_slots().release();
    return std::string("db connect: out of memory");
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string error = "db connect: " + trimmed_message(PQerrorMessage(conn));
    PQfinish(conn);
    connection_slots().release();
    return error;
  }
  return DbConnection(conn);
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

}  // namespace app
