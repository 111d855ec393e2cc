/*
 * Builds a handler that runs a batch through two supplied functions and charges the memory budget
 * twice, by row count before building and by a size bound before writing the answer. The first
 * step to fail ends the request. The work reservation lasts until the handler returns, so both are
 * held while the text is written.
 */
#include "http/module_route.h"

#include <string>
#include <utility>
#include <variant>

#include "batch_json.h"
#include "http/blocking_pool.h"
#include "memory_budget.h"

namespace brindlewick::http {
namespace {

Response too_many_rows() {
  return error_response("Too many rows: a request holds at most " + std::to_string(kMaxModuleRows) + " rows", 413);
}

Response refused(memory_budget::Refusal why) {
  if (why == memory_budget::Refusal::Busy) return text_response(kBusyStatus, kBusyText);
  return error_response("Answer too large: the answers in flight may take at most " +
                            std::to_string(memory_budget::kProcessCapacity / (1024 * 1024)) + " MiB",
                        413);
}

}  // namespace

JsonHandler module_route(Builder build, Process process) {
  return [build, process](const Request&, const nlohmann::json& body) -> Response {
    // A body that is not an array counts as zero rows and is left for build to judge.
    const size_t rows = body.is_array() ? body.size() : 0;
    if (rows > kMaxModuleRows) return too_many_rows();
    auto work = memory_budget::reserve_for_request(rows * kWorkBytesPerRow);
    if (const auto* why = std::get_if<memory_budget::Refusal>(&work)) return refused(*why);

    auto input = build(body);
    if (!input) return error_response(input.error().display());
    // The batch is handed over; its columns are shared, not copied.
    auto output = process(std::move(input).value());
    if (!output) return error_response(output.error().display());

    auto answer = memory_budget::reserve_for_request(batch_json::batch_json_bound(*output));
    if (const auto* why = std::get_if<memory_budget::Refusal>(&answer)) return refused(*why);
    Response r;
    r.content_type = std::string(kJsonType);
    r.body = batch_json::batch_json_text(*output);
    auto& held = std::get<memory_budget::Reservation>(answer);
    // The reservation moves into the response and so outlives this handler, for as long as
    // something shares r.reserved.
    if (held.bytes() > 0) r.reserved = std::make_shared<memory_budget::Reservation>(std::move(held));
    return r;
  };
}

}  // namespace brindlewick::http
