#include "db/statement_retry.h"

namespace brindlewick::db {

bool db_worth_retry(const DbConnection& conn, std::string_view error) {
  if (error == kStatementTimeoutError) return false;
  if (!conn.open()) return true;
  const std::string_view state = conn.failed_sqlstate();
  // serialization_failure, deadlock_detected, lock_not_available, query_canceled. This
  // process never reads the answer to a cancel of its own: a statement past its deadline
  // is dropped with its connection.
  return state == "40001" || state == "40P01" || state == "55P03" || state == "57014";
}

}  // namespace brindlewick::db
