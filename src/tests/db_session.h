// Unit tests against a live PostgreSQL: a connection prepared by a list of statements
// (TEMP tables that shadow the shared ones, a search_path), or nothing when no database
// answers, so that the callers can skip.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/connection.h"

namespace brindlewick::db_session {

// A connection on which every statement of `setup` has run, or nothing (a failing
// statement is also a test failure).
inline std::optional<db::DbConnection> prepared(const std::vector<std::string>& setup) {
  auto c = db::db_connect();
  if (!std::holds_alternative<db::DbConnection>(c)) return std::nullopt;
  auto& conn = std::get<db::DbConnection>(c);
  for (const auto& sql : setup) {
    auto r = conn.exec(sql.c_str(), {});
    if (auto* e = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << sql << ": " << *e;
      return std::nullopt;
    }
  }
  return std::move(conn);
}

inline bool database_up() { return std::holds_alternative<db::DbConnection>(db::db_connect()); }

}  // namespace brindlewick::db_session
