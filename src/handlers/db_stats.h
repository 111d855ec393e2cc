// GET /api/v1/stats: seven row counts of the filter's tables (classified domains, active
// blocklist entries, logged traffic in total, blocked and allowed, crawl-queue entries
// pending and done), counted on one connection of its own. Always status 200.
#pragma once

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "http/types.h"

namespace brindlewick::handlers {

// The route handler. Blocks on the database.
http::Response db_stats(const http::Request& request);

// The answer on the outcome of a connect attempt: the seven counts, each 0 when its
// statement fails, or {"error": "db connect: ..."} without a connection. The connection
// is closed when the answer is built.
nlohmann::json db_stats_answer(db::DbConnectResult connection);

}  // namespace brindlewick::handlers
