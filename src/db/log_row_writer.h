// The insert of a URL check's decision row, and the background writer of the rows whose
// insert did not go through for a passing reason (a locked table, a pooler's cut, a lost
// connection): each is kept (see KeptLogRows) and written, oldest first, once the table
// takes it. The client is never kept waiting for that. A decision has at most one row: a
// row whose insert ran out of time is kept only once its answer, read after the cancel,
// says it did not commit, and the writer's inserts add a row only where none of the same
// decision (request id, device, time) is stored.
#pragma once

#include <cstddef>

#include "db/connection.h"
#include "db/kept_log_rows.h"

namespace brindlewick::db {

// Rows kept at most for a table that does not take them in time.
inline constexpr size_t kMaxKeptLogRows = 10000;

// Runs the row's insert on `conn`.
DbQueryResult insert_log_row(DbConnection& conn, const StoredLogRow& row);

// The same, adding the row only when the table holds no row of its decision: a retry
// whose earlier try may have committed.
DbQueryResult insert_log_row_once(DbConnection& conn, const StoredLogRow& row);

// Inserts the row on `conn`, and keeps it for the writer when the insert failed in a way
// worth another try (or ran out of time and did not commit). A genuine failure drops the
// row with its failure line.
void log_row_or_keep(DbConnection& conn, StoredLogRow row);

// Keeps a row for the background writer (started with the first row), which writes it when
// the table takes it. A row past the bound is dropped and counted on a failure line.
void keep_log_row_for_later(StoredLogRow row);

// Rows kept and not written yet, with the inserts past their deadline still waiting for
// their answer.
size_t db_kept_rows_pending();

// For the end of the process: lets the writer write what it holds until `deadline` (its
// statements end by then), then stops it. The rows not written are db_kept_rows_pending()
// from then on.
void db_finish_kept_rows(DbClock::time_point deadline);

}  // namespace brindlewick::db
