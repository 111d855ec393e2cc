// Reading one JSON value from a request body: leading white space skipped, trailing
// bytes after the value ignored, nesting deeper than 128 levels refused.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace json_read {

inline constexpr int kMaxDepth = 128;

struct ParseError {
  std::string message;  // ASCII only, without the library's "[json.exception...]" prefix
};

struct Options {
  int max_depth = kMaxDepth;
  // Fail when an object names a member twice ("duplicate field `x`").
  bool reject_duplicate_members = false;
};

std::variant<nlohmann::json, ParseError> parse(std::string_view body, const Options& options = {});

}  // namespace json_read
