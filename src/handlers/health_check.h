// GET /api/v1/health: hands the module registry spine one fixed health-check row and
// wraps its answer: {"certified":50,"modules":50,"spine":[rows],"status":"healthy"}, or
// {"msg":"Compute error: ...","status":"error"} when the spine fails. Always status 200.
// "status" does not follow the spine's rows, and 50 is a fixed figure, not a count of
// the registry.
#pragma once

#include <nlohmann/json.hpp>

#include "record_batch.h"
#include "http/types.h"

namespace brindlewick::handlers {

// The route handler; takes nothing from the request.
http::Response health_check(const http::Request& request);

// The SpineRequest batch of a JSON array, read like the module routes' bodies: key,
// value?, route_target (a member that is not a string gives the empty text, value null)
// and timestamp_ns (a non-negative integer, else 1000). Any other JSON value gives
// "expected array".
record_batch::BatchResult build_spine_request(const nlohmann::json& value);

// The answer on the spine's outcome.
nlohmann::json health_answer(const record_batch::BatchResult& spine);

}  // namespace brindlewick::handlers
