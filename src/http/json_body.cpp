/*
 * Scans a Content-Type value by hand, reads or merely checks a body, and builds the answer for
 * each way this can fail. Both body functions turn a parse error into an answer through one shared
 * helper, so equal errors give equal text.
 */
#include "http/json_body.h"

#include <string>

#include "json_read.h"
#include "unicode_text.h"

namespace brindlewick::http {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
  for (char c : v) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;  // not a readable header value
  }
  // The index only moves forward: blanks, type, slash, subtype, blanks. No blank may stand before
  // the slash, so "application /json" stops at the space and is refused.
  size_t i = 0;
  while (i < v.size() && is_ows(v[i])) ++i;
  size_t type_start = i;
  while (i < v.size() && is_tchar(v[i])) ++i;
  std::string_view type = v.substr(type_start, i - type_start);
  if (i >= v.size() || v[i] != '/') return false;
  size_t sub_start = ++i;
  while (i < v.size() && is_tchar(v[i])) ++i;
  std::string_view subtype = v.substr(sub_start, i - sub_start);
  while (i < v.size() && is_ows(v[i])) ++i;
  // What follows the semicolon is not examined: "application/json; x" passes, "application/json x"
  // does not.
  if (i < v.size() && v[i] != ';') return false;  // parameters only after ';'

  if (!unicode_text::iequals(type, "application")) return false;
  if (unicode_text::iequals(subtype, "json")) return true;
  constexpr std::string_view suffix = "+json";
  // The strict comparison refuses a bare "+json" (5 is not above 5) and keeps the subtraction
  // below from wrapping on shorter subtypes; "a+json" has 6 characters and passes.
  return subtype.size() > suffix.size() &&
         unicode_text::iequals(subtype.substr(subtype.size() - suffix.size()), suffix);
}

Response unsupported_type_response() { return text_response(415, std::string(kUnsupportedType)); }

Response too_large_response() {
  std::string body(kBufferPrefix);
  body += kLengthLimit;
  return text_response(413, std::move(body));
}

Response unreadable_body_response(std::string_view why) {
  std::string body(kBufferPrefix);
  body += why;
  return text_response(400, std::move(body));
}

namespace {

Response unparsable_body_response(const json_read::ParseError& error) {
  std::string text(kParsePrefix);
  text += error.message;
  return text_response(400, std::move(text));
}

}  // namespace

std::variant<nlohmann::json, Response> read_json_body(std::string_view body) {
  auto parsed = json_read::parse(body);
  // Without the move, the whole parsed tree would be copied into the result.
  if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
  return unparsable_body_response(std::get<json_read::ParseError>(parsed));
}

std::optional<Response> check_json_body(std::string_view body) {
  if (auto error = json_read::check(body)) return unparsable_body_response(*error);
  return std::nullopt;
}

}  // namespace brindlewick::http
