// Reading one JSON value from a request body: leading white space skipped, trailing
// bytes after the value ignored, nesting deeper than 128 levels refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace brindlewick::json_read {

inline constexpr int kMaxDepth = 128;

struct ParseError {
  std::string message;  // ASCII only, without the library's "[json.exception...]" prefix
};

struct Options {
  int max_depth = kMaxDepth;
};

std::variant<nlohmann::json, ParseError> parse(std::string_view body, const Options& options = {});

// parse()'s syntax and depth checks with its messages, without building the value: for a
// body that its handler reads itself. Nothing when the body holds one JSON value.
std::optional<ParseError> check(std::string_view body, int max_depth = kMaxDepth);

// How parse_whole reads a text. The defaults keep the library's own reading ("-0" an
// integer, a leading byte-order mark skipped) with the nesting limit added.
struct WholeOptions {
  int max_depth = kMaxDepth;
  bool skip_byte_order_mark = true;     // false: a text starting with one is not JSON
  bool negative_zero_is_float = false;  // true: "-0" is the double -0.0, else the integer 0
};

// Exactly one JSON value, white space around it allowed and nothing else; nullopt
// otherwise, also when it nests deeper than options.max_depth. The one reader for every
// text from outside that is kept as JSON (content flags, headings, a peer's answer,
// stored settings). Linear in the length of the text; the value tree it returns is at
// most max_depth deep, which keeps its copy, comparison and destruction (they recurse
// once per level) within the stack.
std::optional<nlohmann::json> parse_whole(std::string_view text, const WholeOptions& options = {});

// The member `name` of `object` when `object` is an object and that member is a JSON
// string ("" included); nothing otherwise. The view lives as long as `object`, hence no
// temporaries.
std::optional<std::string_view> string_member(const nlohmann::json& object, std::string_view name);
std::optional<std::string_view> string_member(const nlohmann::json&& object, std::string_view name) = delete;

}  // namespace brindlewick::json_read
