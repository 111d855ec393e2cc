/*
 * Runs a constant request through the spine module and reports whether that call succeeded. The
 * row is built into a batch, the batch is moved into the spine, and one function turns either
 * outcome into the answer.
 */
#include "handlers/health_check.h"

#include <cstdint>

#include "brindlewick-spine/brindlewick_spine.h"
#include "batch_json.h"

namespace brindlewick::handlers {

using json = nlohmann::json;

namespace {

constexpr uint64_t kDefaultTimestamp = 1000;

// The one row the endpoint asks about: a health check for the six registered modules.
const json& fixed_request() {
  // Built on the first call and then shared read-only by later requests; initialisation of a local
  // static is thread-safe.
  static const json request = json::array({json::object({{"key", "health_check"},
                                                         {"value", "6"},
                                                         {"route_target", ""},
                                                         {"timestamp_ns", uint64_t{kDefaultTimestamp}}})});
  return request;
}

}  // namespace

record_batch::BatchResult build_spine_request(const json& value) {
  return batch_json::build_spine_request_rows(value, brindlewick_spine::spine_request_schema());
}

json health_answer(const record_batch::BatchResult& spine) {
  if (!spine) return json::object({{"msg", spine.error().display()}, {"status", "error"}});
  return json::object({{"certified", 50}, {"modules", 50}, {"spine", batch_json::batch_to_json(*spine)}, {"status", "healthy"}});
}

http::Response health_check(const http::Request&) {
  auto request = build_spine_request(fixed_request());
  // A failed build has the same result type as a failed spine run, so health_answer words both as
  // an error.
  if (!request) return http::json_response(health_answer(request));
  return http::json_response(health_answer(brindlewick_spine::process(std::move(request).value())));
}

}  // namespace brindlewick::handlers
