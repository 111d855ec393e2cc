#include "handlers/db_stats.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace brindlewick::handlers {

namespace {

struct Count {
  const char* member;
  const char* statement;
};

// Run in this order, one after the other on the same connection.
constexpr std::array<Count, 7> kCounts = {{
    {"domains_classified", "SELECT count(*) FROM domains"},
    {"blocklist_entries", "SELECT count(*) FROM blocklist WHERE active = true"},
    {"total_traffic", "SELECT count(*) FROM traffic_logs"},
    {"cruncher_pending", "SELECT count(*) FROM cruncher_queue WHERE status = 'pending'"},
    {"cruncher_done", "SELECT count(*) FROM cruncher_queue WHERE status = 'done'"},
    {"blocked_count", "SELECT count(*) FROM traffic_logs WHERE decision = 'block'"},
    {"allowed_count", "SELECT count(*) FROM traffic_logs WHERE decision = 'allow'"},
}};

// The statement's count; 0 when it fails (a missing table or column, a lost connection)
// or answers anything but one row with a bigint first. Outside a transaction a failed
// statement leaves the connection usable, so the next one still runs.
int64_t count_of(db::DbConnection& conn, const char* statement) {
  db::DbQueryResult result = conn.exec(statement, {});
  const auto* rows = std::get_if<db::DbRows>(&result);
  if (rows == nullptr) return 0;  // the connection reported it
  if (auto count = db::db_bigint(*rows, 0, 0); count && rows->count() == 1) return *count;
  db::db_report_failure(conn.step(), "unexpected result",
                    std::string(statement) + ": " + std::to_string(rows->count()) + " rows, " +
                        db::db_cell_problem(*rows, 0, 0, db::DbType::BigInt, "count"));
  return 0;
}

}  // namespace

nlohmann::json db_stats_answer(db::DbConnectResult connection) {
  if (auto* error = std::get_if<std::string>(&connection)) return {{"error", std::move(*error)}};
  db::DbConnection conn = std::move(std::get<db::DbConnection>(connection));
  // An object's members are written in ascending key order.
  nlohmann::json answer = nlohmann::json::object();
  for (const Count& c : kCounts) answer[c.member] = count_of(conn, c.statement);
  return answer;  // `conn` closes here
}

http::Response db_stats(const http::Request&) { return http::json_response(db_stats_answer(db::db_connect("stats"))); }

}  // namespace brindlewick::handlers
