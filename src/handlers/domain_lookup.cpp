/*
 * Answers a domain query from one row of the domains table. The route handler decodes and checks
 * the path segment, opens a connection and passes the outcome on, so the answer builder also
 * handles a failed connect. The builder runs one statement, checks each column's type before using
 * it, and turns the first problem it meets into an error object, so a partly filled row is never
 * sent.
 */
#include "handlers/domain_lookup.h"

#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "percent_decode.h"
#include "unicode_text.h"

namespace brindlewick::handlers {

namespace {

// The reads below go by position, 0 for domain to 8 for last_updated, so a change to this column
// list must be matched there.
constexpr const char* kStatement =
    "SELECT domain, category, subcategory, confidence, source, content_title, content_desc, "
    "hit_count, last_updated\n"
    "         FROM domains WHERE domain = $1";

nlohmann::json error_body(std::string text) { return {{"error", std::move(text)}}; }

// A row that breaks the table's expectations (a NULL in a NOT NULL column, a column of
// another type) is answered like a failed statement.
std::string broken_column(std::string_view column) {
  return "domains." + std::string(column) + ": unexpected type or NULL";
}

// Splits the failure in two: the detailed cell problem is reported on the server, and the client
// gets only the short text, such as "domains.category: unexpected type or NULL".
nlohmann::json broken_column_body(const db::DbConnection& conn, const db::DbRows& rows, int column, db::DbType type,
                                  std::string_view name) {
  db::db_report_failure(conn.step(), "unexpected result", db::db_cell_problem(rows, 0, column, type, name));
  return error_body(broken_column(name));
}

}  // namespace

nlohmann::json domain_lookup_answer(db::DbConnectResult connection, std::string_view domain) {
  if (auto* error = std::get_if<std::string>(&connection)) return error_body(std::move(*error));
  auto& conn = std::get<db::DbConnection>(connection);

  db::DbQueryResult result = conn.exec(kStatement, {db::DbParam::text(domain)});
  if (auto* error = std::get_if<std::string>(&result)) return error_body(std::move(*error));
  // A reference into result, which must therefore stay alive and unchanged until the answer is
  // built.
  const db::DbRows& rows = std::get<db::DbRows>(result);

  if (rows.count() == 0)
    return {{"domain", domain}, {"message", "Domain not yet classified"}, {"status", "not_found"}};

  // Required text columns, then the nullable ones, by position.
  const auto row_domain = db_text(rows, 0, 0);
  // The checks do not follow column order: with both source (4) and confidence (3) broken, the
  // answer names source.
  if (!row_domain) return broken_column_body(conn, rows, 0, db::DbType::Text, "domain");
  const auto category = db_text(rows, 0, 1);
  if (!category) return broken_column_body(conn, rows, 1, db::DbType::Text, "category");
  const auto source = db_text(rows, 0, 4);
  if (!source) return broken_column_body(conn, rows, 4, db::DbType::Text, "source");
  const auto confidence = db_real(rows, 0, 3);
  if (!confidence) return broken_column_body(conn, rows, 3, db::DbType::Real, "confidence");
  const auto hit_count = db_bigint(rows, 0, 7);
  if (!hit_count) return broken_column_body(conn, rows, 7, db::DbType::BigInt, "hit_count");
  const auto last_updated = db_bigint(rows, 0, 8);
  if (!last_updated) return broken_column_body(conn, rows, 8, db::DbType::BigInt, "last_updated");

  // Nullable text columns: null for NULL, still a type check for the rest.
  nlohmann::json subcategory, title, description;
  // The tuples hold pointers because the loop works on copies; writing through them fills the
  // three variables above.
  for (auto [column, name, out] : {std::tuple{2, "subcategory", &subcategory},
                                   std::tuple{5, "content_title", &title},
                                   std::tuple{6, "content_desc", &description}}) {
    // The type is checked before NULL, so a column of the wrong type is refused even when this row
    // holds NULL in it.
    if (!db_column_is(rows, column, db::DbType::Text)) return broken_column_body(conn, rows, column, db::DbType::Text, name);
    if (!db_is_null(rows, 0, column)) *out = *db_text(rows, 0, column);
  }

  nlohmann::json answer = nlohmann::json::object();
  answer["category"] = *category;
  // NaN and infinity have no JSON form and are sent as null.
  answer["confidence"] = std::isfinite(*confidence) ? nlohmann::json(*confidence) : nlohmann::json();
  answer["description"] = std::move(description);
  answer["domain"] = *row_domain;  // the row's, not the request's
  answer["hit_count"] = *hit_count;
  answer["last_updated"] = *last_updated;
  answer["source"] = *source;
  answer["subcategory"] = std::move(subcategory);
  answer["title"] = std::move(title);
  return answer;
}

http::Response domain_lookup(const http::Request& request) {
  const std::string domain = percent_decode::decode(request.params.empty() ? "" : request.params[0]);
  // Checked before connecting, so a bad segment costs no database connection and never becomes a
  // statement parameter.
  if (!unicode_text::is_valid_utf8(domain))
    return http::text_response(400, "Invalid URL: the path segment is not valid UTF-8");
  return http::json_response(domain_lookup_answer(db::db_connect("domain_lookup_route"), domain));
}

}  // namespace brindlewick::handlers
