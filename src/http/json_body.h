// The JSON body extraction in front of every JSON route: the Content-Type check (before
// the body is read), the 2 MiB limit, and reading one JSON value. Its rejections are
// plain text with fixed wording.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/types.h"

namespace brindlewick::http {

inline constexpr uint64_t kMaxJsonBody = 2097152;

inline constexpr std::string_view kUnsupportedType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kLengthLimit = "length limit exceeded";
inline constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";

// application/json or application/<x>+json, parameters allowed; type and subtype are
// compared without regard to case.
bool is_json_content_type(std::optional<std::string_view> value);

// The answers of the extraction.
Response unsupported_type_response();                     // 415
Response too_large_response();                            // 413
Response unreadable_body_response(std::string_view why);  // 400

// One JSON value from the body (leading white space skipped, trailing bytes ignored),
// or the 400 answer.
std::variant<nlohmann::json, Response> read_json_body(std::string_view body);

// read_json_body's check without building the value: nothing when the body holds one
// JSON value, else the same 400 answer.
std::optional<Response> check_json_body(std::string_view body);

}  // namespace brindlewick::http
