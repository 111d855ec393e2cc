#include "json_read.h"

#include <cstdio>
#include <vector>

namespace brindlewick::json_read {

using json = nlohmann::json;

namespace {

// The library's messages start with "[json.exception.<kind>.<id>] " and may echo raw
// input bytes; clients get the text after the prefix with every byte outside
// printable ASCII written as \xNN.
std::string client_message(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string out;
  out.reserve(what.size());
  for (char ch : what) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out.append(buf);
    }
  }
  return out;
}

// Line and column (both from 1) of the `ordinal`-th (from 1) '[' or '{' outside
// strings. Only used on a prefix that the parser has already accepted.
std::pair<size_t, size_t> bracket_position(std::string_view body, size_t ordinal) {
  size_t line = 1, column = 0, seen = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      continue;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{') && ++seen == ordinal) {
      break;
    }
  }
  return {line, column};
}

// What the tree builder enforces and how it reads "-0".
struct BuildRules {
  int max_depth = kMaxDepth;
  bool negative_zero_is_float = true;
};

// What both SAX handlers below share: the library's type names, the syntax error's
// message, and the count of containers opened against the nesting limit.
class SaxVerdict {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = client_message(ex.what());
    return false;
  }

  size_t containers_opened() const { return opened_; }
  bool depth_exceeded() const { return depth_exceeded_; }
  const std::string& error() const { return error_; }

 protected:
  // Counts a container about to open at `depth`; false past the limit.
  bool admit_container(size_t depth, int max_depth) {
    ++opened_;
    if (depth >= static_cast<size_t>(max_depth)) {
      depth_exceeded_ = true;
      return false;
    }
    return true;
  }

 private:
  size_t opened_ = 0;
  bool depth_exceeded_ = false;
  std::string error_;
};

// Builds the value tree like the library's own DOM parser (linear: each value is placed
// once; a member named again replaces the earlier one), with a nesting limit, and "-0"
// optionally read as a floating-point number (the library reports it as the integer 0).
class DomBuilder : public SaxVerdict {
 public:
  DomBuilder(json& root, const BuildRules& rules) : root_(root), rules_(rules) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) {
    // Negative integers only come with a '-' sign, so 0 here was written "-0".
    if (v == 0 && rules_.negative_zero_is_float) return put(json(-0.0));
    return put(json(v));
  }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    member_ = &stack_.back()->get_ref<json::object_t&>()[std::move(name)];
    return true;
  }

 private:
  // Places a finished value; returns a pointer to it for containers.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& arr = parent.get_ref<json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json::value_t type) {
    if (!admit_container(stack_.size(), rules_.max_depth)) return false;
    stack_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const BuildRules& rules_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
};

// DomBuilder's checks (syntax through the parser, the nesting limit) without the tree.
class Checker : public SaxVerdict {
 public:
  explicit Checker(int max_depth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }

  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

 private:
  bool open() {
    if (!admit_container(depth_, max_depth_)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int max_depth_;
  size_t depth_ = 0;
};

// Runs `handler` over the body; nothing when it reads one whole value. Not strict: the
// parser stops after the first complete value, so trailing bytes are ignored.
template <class Handler>
std::optional<ParseError> run_parser(std::string_view body, Handler& handler) {
  bool ok = false;
  try {
    ok = json::sax_parse(body.begin(), body.end(), &handler, json::input_format_t::json, /*strict=*/false);
  } catch (const json::exception& ex) {
    return ParseError{client_message(ex.what())};
  } catch (const std::exception& ex) {
    return ParseError{client_message(ex.what())};
  }
  if (ok) return std::nullopt;
  if (handler.depth_exceeded()) {
    const auto [line, column] = bracket_position(body, handler.containers_opened());
    return ParseError{"recursion limit exceeded at line " + std::to_string(line) + " column " +
                      std::to_string(column)};
  }
  if (!handler.error().empty()) return ParseError{handler.error()};
  return ParseError{"invalid JSON"};
}

}  // namespace

std::optional<ParseError> check(std::string_view body, int max_depth) {
  Checker checker(max_depth);
  return run_parser(body, checker);
}

std::variant<json, ParseError> parse(std::string_view body, const Options& options) {
  json root;
  const BuildRules rules{options.max_depth, /*negative_zero_is_float=*/true};
  DomBuilder builder(root, rules);
  if (auto error = run_parser(body, builder)) return std::move(*error);
  return root;
}

std::optional<json> parse_whole(std::string_view text, const WholeOptions& options) {
  // The library skips a byte-order mark by itself.
  if (!options.skip_byte_order_mark && text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json root;
  const BuildRules rules{options.max_depth, options.negative_zero_is_float};
  DomBuilder builder(root, rules);
  try {
    // Strict: nothing but white space may follow the value.
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

std::optional<std::string_view> string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace brindlewick::json_read
