// GET /api/v1/domain/lookup/:domain: what the domains table holds for one domain. Reads
// only (the hit count stays as it is). Every answer is a JSON object with status 200,
// except a segment that does not decode to UTF-8, which gets 400 plain text.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "http/types.h"

namespace brindlewick::handlers {

// The route handler; Request::params[0] is the raw segment. Blocks on the database.
http::Response domain_lookup(const http::Request& request);

// The answer for an already decoded domain on the outcome of a connect attempt: the
// found row, the not-found form, or {"error": text}.
nlohmann::json domain_lookup_answer(db::DbConnectResult connection, std::string_view domain);

}  // namespace brindlewick::handlers
