#include "filter/filter_check.h"

#include <variant>

#include "filter/filter_request.h"
#include "filter/pipeline.h"
#include "http/blocking_pool.h"

namespace brindlewick::url_check {

http::Response filter_check(const http::Request& request) {
  // The record is read from the raw body: a value tree would fold duplicate members and
  // lose the positions that the refusal names.
  auto read = read_filter_request(request.body);
  if (auto* error = std::get_if<FilterRequestError>(&read)) {
    if (error->kind == FilterRequestError::Kind::Syntax)
      return http::text_response(400, "Failed to parse the request body as JSON: " + error->message);
    return http::text_response(422, "Failed to deserialize the JSON body into the target type: " + error->message);
  }
  const auto& record = std::get<FilterRequest>(read);
  const std::string device_id = record.device_id.value_or("device-default");
  auto verdict = run_filter_pipeline(record.url, device_id);
  // Refused like a full lane; the lookup step's failure line says why.
  if (std::holds_alternative<CheckRefused>(verdict)) return http::text_response(http::kBusyStatus, http::kBusyText);
  return http::json_response(std::get<nlohmann::json>(std::move(verdict)));
}

}  // namespace brindlewick::url_check
