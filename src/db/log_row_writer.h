// The insert of a URL check's decision row, and the background writer of the rows whose
// insert ran out of time: each is kept (see KeptLogRows) and written, oldest first, once
// the table takes it. The client is never kept waiting for that.
#pragma once

#include <cstddef>

#include "db/connection.h"
#include "db/kept_log_rows.h"

namespace brindlewick::db {

// Rows kept at most for a table that does not take them in time.
inline constexpr size_t kMaxKeptLogRows = 10000;

// Runs the row's insert on `conn`.
DbQueryResult insert_log_row(DbConnection& conn, const StoredLogRow& row);

// Keeps a row whose insert timed out; a background writer (started with the first row)
// writes it when the table takes it. A row past the bound is dropped and counted on a
// failure line.
void keep_log_row_for_later(StoredLogRow row);

}  // namespace brindlewick::db
