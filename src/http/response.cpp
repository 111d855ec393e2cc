/*
 * Looks up request headers, grows the memory reservation behind a request body, and builds the
 * JSON, error, plain-text and HTML answers as plain values.
 */
#include "http/types.h"

#include "json_write.h"

namespace brindlewick::http {

// Names are compared byte for byte, so a lookup with capitals finds nothing. The view points into
// headers and lasts only while that entry does.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<memory_budget::Refusal> Request::hold_body(size_t bytes) {
  // Copies of a Request made after this point share one reservation; a copy made earlier starts
  // its own.
  if (!body_held) body_held = std::make_shared<memory_budget::GrowingReservation>();
  return body_held->cover(bytes);
}

Response json_response(const nlohmann::json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = std::string(kJsonType);
  r.body = json_write::to_json(value);
  return r;
}

Response error_response(std::string_view text, int status) {
  Response r;
  r.status = status;
  r.content_type = std::string(kJsonType);
  r.body = "{\"error\":\"";
  json_write::append_escaped(r.body, text);
  r.body += "\"}";
  return r;
}

Response text_response(int status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::string(kTextType);
  r.body = std::move(body);
  return r;
}

Response html_response(std::string body) {
  Response r;
  r.status = 200;
  r.content_type = std::string(kHtmlType);
  r.body = std::move(body);
  return r;
}

}  // namespace brindlewick::http
