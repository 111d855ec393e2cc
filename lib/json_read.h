// Reading one JSON value from a request body: leading white space skipped, trailing
// bytes after the value ignored, nesting deeper than 128 levels refused.
#pragma once

#include <optional>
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

// parse()'s syntax and depth checks with its messages, without building the value: for a
// body that its handler reads itself. Nothing when the body holds one JSON value.
std::optional<ParseError> check(std::string_view body, int max_depth = kMaxDepth);

// Exactly one JSON value, white space around it allowed and nothing else, with the
// library's own reading (no depth limit, "-0" an integer, a leading byte-order mark
// skipped); nullopt otherwise. For texts that modules keep as JSON (content flags,
// headings, a web service's answer). The local LLM's answers are read by the stricter
// local_llm::parse_json_text.
std::optional<nlohmann::json> parse_whole(std::string_view text);

}  // namespace json_read
