// The JSON readers on arbitrary texts, including very deep and very wide ones: the
// whole-text reader with its two sets of options and the request-body reader agree, and
// what the whole-text reader accepts is at most its nesting limit deep and survives a
// write and a second read unchanged.
//
// An input starting with '*' describes a long text instead of being one:
//   '*' <count: 2 bytes, big-endian, times 16> <head> NUL <open> NUL <close> NUL <tail>
// gives head + open x count + close x count + tail ("[" and "]" for deep nesting,
// "[" + "{}," + "" + "{}]" for a wide array), at most 8 MiB.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "json_read.h"
#include "json_write.h"
#include "fuzz_require.h"

namespace brindlewick {
namespace {

constexpr size_t kMaxText = 8u * 1024 * 1024;

using fuzz::require;

std::string_view next_part(std::string_view& rest) {
  const size_t end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

std::string expanded(std::string_view recipe) {
  if (recipe.size() < 2) return {};
  size_t count = (static_cast<size_t>(static_cast<uint8_t>(recipe[0])) << 8 | static_cast<uint8_t>(recipe[1])) * 16;
  std::string_view rest = recipe.substr(2);
  const std::string_view head = next_part(rest), open = next_part(rest), close = next_part(rest), tail = rest;
  const size_t unit = open.size() + close.size();
  if (unit > 0) count = std::min(count, kMaxText / unit);
  std::string text;
  text.reserve(head.size() + unit * count + tail.size());
  text.append(head);
  for (size_t i = 0; i < count; ++i) text.append(open);
  for (size_t i = 0; i < count; ++i) text.append(close);
  text.append(tail);
  return text;
}

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string long_text = input.starts_with('*') ? expanded(input.substr(1)) : std::string();
  const std::string_view text = input.starts_with('*') ? std::string_view(long_text) : input;

  json_read::WholeOptions strict;
  strict.skip_byte_order_mark = false;
  strict.negative_zero_is_float = true;
  const auto plain = json_read::parse_whole(text);
  const auto refined = json_read::parse_whole(text, strict);

  // The options change how a value reads, never whether a text without a byte-order
  // mark is JSON.
  if (!text.starts_with("\xEF\xBB\xBF")) require(plain.has_value() == refined.has_value());
  if (refined) {
    // The request-body reader reads the same value ("-0" as a double, the same limit).
    const auto body = json_read::parse(text);
    require(std::holds_alternative<nlohmann::json>(body));
    require(json_write::to_json(std::get<nlohmann::json>(body)) == json_write::to_json(*refined));
  }
  if (plain) {
    // Written and read again, the value is the same: so it is within the nesting limit.
    const std::string written = json_write::to_json(*plain);
    const auto again = json_read::parse_whole(written);
    require(again.has_value());
    require(json_write::to_json(*again) == written);
  }
  return 0;
}
