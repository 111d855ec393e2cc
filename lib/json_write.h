// The one JSON writer of the program: compact, object members in ascending byte order,
// only '"', '\\' and U+0000..U+001F escaped, doubles in their shortest round-trip digits
// (1.0, 0.95, 0.00001, 1000000000000000.0, 1e+16, 1.5e-7, -0.0). Never throws, also not
// on invalid UTF-8 (bytes are copied as they are), and never recurses.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brindlewick::json_write {

void append_json(std::string& out, const nlohmann::json& value);
std::string to_json(const nlohmann::json& value);

// A JSON string value with its quotation marks.
void append_quoted(std::string& out, std::string_view text);
// The escaped characters only, without quotation marks: for JSON texts that a module
// assembles by concatenation ("{\"matched_pattern\":\"" + escaped + "\"}").
void append_escaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);
// escaped(text).size(), without writing it.
size_t escaped_size(std::string_view text);

// A finite double as the writer prints it (1.0, 1e+16, -0.0).
void append_double(std::string& out, double value);

}  // namespace brindlewick::json_write
