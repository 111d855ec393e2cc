/*
 * Serialises a JSON value tree to compact text, with no white space between tokens, by appending
 * to a string the caller owns. append_json walks the containers and hands each leaf to
 * append_scalar, which picks the string, integer or floating-point writer by the stored type.
 * Member names and string values share one escaping path, and the test for which bytes need
 * escaping also drives escaped_size.
 */
#include "json_write.h"

#include <cmath>
#include <vector>

#include "number_text.h"

namespace brindlewick::json_write {

using json = nlohmann::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether a byte is written escaped: only '"', '\\' and the C0 controls are; '/', DEL
// and every byte >= 0x80 pass through unchanged.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

void append_scalar(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      append_quoted(out, v.get_ref<const json::string_t&>());
      return;
    case json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    // Unsigned and signed integers are read as their own types, so values above the int64_t
    // maximum survive.
    case json::value_t::number_unsigned:
      number_text::append_integer(out, v.get<uint64_t>());
      return;
    case json::value_t::number_integer:
      number_text::append_integer(out, v.get<int64_t>());
      return;
    case json::value_t::number_float:
      append_double(out, v.get<double>());
      return;
    default:  // null, discarded, binary (never built here): null
      out.append("null");
      return;
  }
}

// One open container on the explicit stack.
struct Frame {
  bool is_object;
  bool first = true;
  // Only the pair matching is_object is set. The iterators point into the caller's tree, which
  // must not change during the walk.
  json::object_t::const_iterator obj_it{}, obj_end{};
  json::array_t::const_iterator arr_it{}, arr_end{};
};

}  // namespace

// Copies each run of plain bytes in one append; start marks the first byte not yet written. text
// must not view out itself, whose buffer may move as it grows.
void append_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + start, i - start);
    append_escape(out, c);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

size_t escaped_size(std::string_view text) {
  size_t size = text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needs_escape(c)) continue;
    const bool short_form = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_form ? 1 : 5;
  }
  return size;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {  // no JSON form; a value tree should never hold one
    out.append("null");
    return;
  }
  const number_text::ShortestDigits d = number_text::shortest_digits(value);
  if (d.negative) out.push_back('-');
  const int n = d.count;
  const int e = d.exponent;
  // e is the power of ten of the first digit. The digits 15 give 0.0015 at e = -3, 1.5 at e = 0
  // and 1500.0 at e = 3.
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      out.append("0.");
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(d.digits, n);
    } else if (e >= n - 1) {
      out.append(d.digits, n);
      out.append(static_cast<size_t>(e - (n - 1)), '0');
      // Keeps a whole number recognisable as floating-point when the text is parsed again.
      out.append(".0");
    } else {
      out.append(d.digits, e + 1);
      out.push_back('.');
      out.append(d.digits + e + 1, n - (e + 1));
    }
    return;
  }
  // Outside that range the digits 15 at e = 16 give 1.5e+16, and a lone digit 1 gives 1e+16
  // without a point.
  out.push_back(d.digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d.digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  number_text::append_integer(out, static_cast<uint64_t>(e < 0 ? -e : e));
}

void append_json(std::string& out, const json& value) {
  // Open containers live in this vector, so deep nesting does not consume the call stack.
  std::vector<Frame> stack;
  const json* next = &value;  // the value to write now, or nullptr to resume the stack
  for (;;) {
    if (next != nullptr) {
      const json& v = *next;
      next = nullptr;
      if (v.is_object()) {
        const auto& obj = v.get_ref<const json::object_t&>();
        out.push_back('{');
        Frame f{true};
        f.obj_it = obj.begin();
        f.obj_end = obj.end();
        stack.push_back(f);
      } else if (v.is_array()) {
        const auto& arr = v.get_ref<const json::array_t&>();
        out.push_back('[');
        Frame f{false};
        f.arr_it = arr.begin();
        f.arr_end = arr.end();
        stack.push_back(f);
      } else {
        append_scalar(out, v);
      }
    }
    // Ends the walk after a top-level scalar or once the outermost container has closed.
    if (stack.empty()) return;
    Frame& f = stack.back();
    if (f.is_object) {
      if (f.obj_it == f.obj_end) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      append_quoted(out, f.obj_it->first);
      out.push_back(':');
      next = &f.obj_it->second;
      // Advance before the child is written: opening a nested container pushes a frame, which may
      // move the vector's storage and leave f dangling.
      ++f.obj_it;
    } else {
      if (f.arr_it == f.arr_end) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (!f.first) out.push_back(',');
      f.first = false;
      next = &*f.arr_it;
      ++f.arr_it;
    }
  }
}

std::string to_json(const json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace brindlewick::json_write
