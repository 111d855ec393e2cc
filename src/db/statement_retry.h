// Which failed statements may succeed when run again on a fresh connection.
#pragma once

#include <string_view>

#include "db/connection.h"

namespace brindlewick::db {

// True for a statement that failed on `conn` with `error` (DbConnection::exec's text) for
// a reason of its connection or its moment rather than of the statement or the table:
// the connection was lost or cut under it (a pooler in front of the server ends clients it
// keeps waiting), or the server gave it up as a lock time-out, a deadlock, a serialization
// failure or a cancel this process did not send. False for a statement that ran past its
// own deadline: its time is used up.
bool db_worth_retry(const DbConnection& conn, std::string_view error);

}  // namespace brindlewick::db
