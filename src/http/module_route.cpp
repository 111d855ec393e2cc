#include "http/module_route.h"

#include <utility>

#include "batch_json.h"

namespace http {

JsonHandler module_route(Builder build, Process process) {
  return [build, process](const Request&, const nlohmann::json& body) -> Response {
    auto input = build(body);
    if (!input) return error_response(input.error().display());
    // The batch is handed over; its columns are shared, not copied.
    auto output = process(std::move(input).value());
    if (!output) return error_response(output.error().display());
    Response r;
    r.content_type = std::string(kJsonType);
    r.body = app::batch_json_text(*output);
    return r;
  };
}

}  // namespace http
