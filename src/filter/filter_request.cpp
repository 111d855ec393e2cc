#include "filter/filter_request.h"

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "json_write.h"

namespace brindlewick::url_check {

namespace {

constexpr std::string_view kRecord = "struct FilterRequest";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A single-pass cursor over one JSON value that the body check has already accepted.
// It still never reads past the end and never recurses, whatever the bytes.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void bump() {
    if (i_ < s_.size()) ++i_;
  }

  // " at line L column C": the line from 1, the column counting the bytes consumed on
  // that line.
  std::string position() const {
    size_t line = 1, column = 0;
    for (size_t k = 0; k < i_; ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // Consumes a string token at the cursor and returns its decoded text.
  std::string read_string() {
    const size_t start = i_;
    bool escaped = false;
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') {
        escaped = true;
        ++i_;
      }
      ++i_;
    }
    if (i_ < s_.size()) ++i_;  // closing quote
    const std::string_view token = s_.substr(start, i_ - start);
    if (!escaped) return std::string(token.substr(1, token.size() >= 2 ? token.size() - 2 : 0));
    const auto decoded = json_read::parse_whole(token);
    return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string();
  }

  // Consumes a scalar token (number or literal).
  std::string_view read_scalar() {
    const size_t start = i_;
    while (i_ < s_.size() && !is_ws(s_[i_]) && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}') ++i_;
    return s_.substr(start, i_ - start);
  }

  // Skips one value of any kind, nested ones by counting brackets.
  void skip_value() {
    const char c = peek();
    if (c == '"') {
      read_string();
      return;
    }
    if (c != '[' && c != '{') {
      read_scalar();
      return;
    }
    size_t depth = 0;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (d == '"') {
        read_string();
        continue;
      }
      ++i_;
      if (d == '[' || d == '{') ++depth;
      else if ((d == ']' || d == '}') && --depth == 0) return;
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// A string as a debug text: quoted, with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_number(std::string_view token) {
  const bool is_float = token.find_first_of(".eE") != std::string_view::npos;
  if (!is_float) {
    if (token.front() != '-') {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), u);
      if (ec == std::errc() && p == token.data() + token.size()) return "integer `" + std::string(token) + "`";
    } else {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec == std::errc() && p == token.data() + token.size() && v != 0)
        return "integer `" + std::string(token) + "`";
    }
  }
  // Everything else, "-0" and integers beyond 64 bits included, is a floating point.
  const double d = std::strtod(std::string(token).c_str(), nullptr);
  std::string text;
  json_write::append_double(text, d);
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  return "floating point `" + text + "`";
}

// Describes the value at the cursor as an "invalid type" message names it, consuming
// scalars and strings; arrays and objects are described where they start.
std::string describe_value(Cursor& c) {
  switch (c.peek()) {
    case '"':
      return "string " + debug_quoted(c.read_string());
    case '[':
      return "sequence";
    case '{':
      return "map";
    default:
      break;
  }
  const std::string_view token = c.read_scalar();
  if (token == "null") return "null";
  if (token == "true" || token == "false") return "boolean `" + std::string(token) + "`";
  if (token.empty()) return "end of input";
  return describe_number(token);
}

FilterRequestError data_error(std::string_view path, std::string message, const Cursor& c) {
  std::string text;
  if (!path.empty()) {
    text.append(path);
    text.append(": ");
  }
  text.append(message);
  text.append(c.position());
  return {FilterRequestError::Kind::Data, std::move(text)};
}

std::string invalid_type(Cursor& c, std::string_view expected) {
  std::string found = describe_value(c);
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// A required text value at the cursor.
std::variant<std::string, FilterRequestError> read_text(Cursor& c, std::string_view path) {
  if (c.peek() == '"') return c.read_string();
  std::string message = invalid_type(c, "a string");
  return data_error(path, std::move(message), c);
}

// A text value or null at the cursor.
std::variant<std::optional<std::string>, FilterRequestError> read_optional_text(Cursor& c,
                                                                                std::string_view path) {
  if (c.peek() == '"') return std::optional<std::string>(c.read_string());
  if (c.peek() == 'n') {
    c.read_scalar();
    return std::optional<std::string>();
  }
  std::string message = invalid_type(c, "a string");
  return data_error(path, std::move(message), c);
}

std::variant<FilterRequest, FilterRequestError> read_object(Cursor& c) {
  c.bump();  // '{'
  FilterRequest request;
  bool have_url = false, have_device = false, first = true;
  for (;;) {
    c.skip_ws();
    if (c.peek() == '}' || c.peek() == '\0') break;
    if (!first && c.peek() == ',') {
      c.bump();
      c.skip_ws();
    }
    first = false;
    const std::string key = c.read_string();
    const bool is_url = key == "url", is_device = key == "device_id";
    if ((is_url && have_url) || (is_device && have_device))
      return data_error({}, "duplicate field `" + key + "`", c);
    c.skip_ws();
    c.bump();  // ':'
    c.skip_ws();
    if (is_url) {
      auto v = read_text(c, key);
      if (auto* e = std::get_if<FilterRequestError>(&v)) return std::move(*e);
      request.url = std::move(std::get<std::string>(v));
      have_url = true;
    } else if (is_device) {
      auto v = read_optional_text(c, key);
      if (auto* e = std::get_if<FilterRequestError>(&v)) return std::move(*e);
      request.device_id = std::move(std::get<std::optional<std::string>>(v));
      have_device = true;
    } else {
      c.skip_value();
    }
  }
  c.bump();  // '}'
  if (!have_url) return data_error({}, "missing field `url`", c);
  return request;
}

std::string length_message(int count) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(kRecord) +
         " with 2 elements";
}

std::variant<FilterRequest, FilterRequestError> read_array(Cursor& c) {
  c.bump();  // '['
  FilterRequest request;
  c.skip_ws();
  if (c.peek() == ']' || c.peek() == '\0') {
    c.bump();
    return data_error({}, length_message(0), c);
  }
  auto url = read_text(c, "[0]");
  if (auto* e = std::get_if<FilterRequestError>(&url)) return std::move(*e);
  request.url = std::move(std::get<std::string>(url));

  c.skip_ws();
  if (c.peek() != ',') {
    c.bump();  // ']'
    return data_error({}, length_message(1), c);
  }
  c.bump();
  c.skip_ws();
  auto device = read_optional_text(c, "[1]");
  if (auto* e = std::get_if<FilterRequestError>(&device)) return std::move(*e);
  request.device_id = std::move(std::get<std::optional<std::string>>(device));

  c.skip_ws();
  if (c.peek() == ',') {
    // A third element: the array is longer than the record, a fault of the JSON text
    // itself, reported at the byte after the comma and its white space.
    c.bump();
    c.skip_ws();
    c.bump();
    return FilterRequestError{FilterRequestError::Kind::Syntax, "trailing characters" + c.position()};
  }
  return request;
}

}  // namespace

std::variant<FilterRequest, FilterRequestError> read_filter_request(std::string_view body) {
  Cursor c(body);
  c.skip_ws();
  switch (c.peek()) {
    case '{':
      return read_object(c);
    case '[':
      return read_array(c);
    default: {
      std::string message = invalid_type(c, kRecord);
      return data_error({}, std::move(message), c);
    }
  }
}

}  // namespace brindlewick::url_check
