#include "gui-dashboard/dashboard_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "number_text.h"
#include "unicode_text.h"

namespace brindlewick::gui_dashboard {

namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits, an optional fraction and an optional exponent, with an optional sign in front;
// or inf, infinity or nan in any letter case. No white space anywhere.
std::optional<double> read_decimal(std::string_view s) {
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (unicode_text::iequals(rest, "inf") || unicode_text::iequals(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (unicode_text::iequals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The grammar is checked; strtod gives the nearest double (inf beyond the range).
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The empty text; "#" and 3, 4, 6 or 8 hex digits; a colour name; or a colour function
// such as rgb(...) or hsl(...) whose arguments are numbers, units, blanks, commas, '%',
// '/', '+' and '-'. Nothing that could end a declaration, a rule or the style element.
bool is_plain_css_colour(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] == '#') {
    const std::string_view hex = s.substr(1);
    const bool sized = hex.size() == 3 || hex.size() == 4 || hex.size() == 6 || hex.size() == 8;
    return sized && std::all_of(hex.begin(), hex.end(), is_hex_digit);
  }
  size_t i = 0;
  while (i < s.size() && is_letter(s[i])) ++i;
  if (i == 0) return false;
  if (i == s.size()) return true;  // a name
  if (s[i] != '(' || s.back() != ')') return false;
  const std::string_view args = s.substr(i + 1, s.size() - i - 2);
  return std::all_of(args.begin(), args.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == ',' || c == '%' || c == ' ' || c == '/' || c == '+' ||
           c == '-';
  });
}

// Exactly one JSON value with white space around it, else nullopt. A leading byte-order
// mark is not JSON, though the parser would skip it.
std::optional<json> parse_json(std::string_view text) {
  json_read::WholeOptions options;
  options.skip_byte_order_mark = false;
  return json_read::parse_whole(text, options);
}

// A whole JSON array, else no items.
json read_array(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_array()) return json::array();
  return std::move(*value);
}

const json* member(const json& item, const char* name) {
  if (!item.is_object()) return nullptr;
  const auto it = item.find(name);
  return it == item.end() ? nullptr : &*it;
}

// The rows show "" for a missing or non-text member.
std::string text_member(const json& item, const char* name) {
  return std::string(json_read::string_member(item, name).value_or(""));
}

// A JSON integer within the signed 64-bit range, else 0 (fractions and exponents too).
int64_t integer_member(const json& item, const char* name) {
  const json* m = member(item, name);
  if (m == nullptr) return 0;
  if (m->is_number_unsigned()) {
    const auto v = m->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return 0;
}

double number_member(const json& item, const char* name) {
  const json* m = member(item, name);
  return m != nullptr && m->is_number() ? m->get<double>() : 0.0;
}

}  // namespace

std::string_view rate_colour(std::string_view block_rate) {
  const double rate = read_decimal(block_rate).value_or(0.0);
  if (std::isnan(rate) || rate > 50) return "red";
  if (rate < 20) return "green";
  return "yellow";
}

std::string_view alert_class(std::string_view urgent_alerts) {
  // A signed count of at least 1 is an unsigned one: a '-' text is never red.
  const auto count = number_text::read_unsigned(urgent_alerts, std::numeric_limits<int32_t>::max());
  return count && *count >= 1 ? "alert-red" : "";
}

std::string_view theme_or_default(std::string_view theme_color) {
  return is_plain_css_colour(theme_color) ? theme_color : kDefaultTheme;
}

std::string_view risk_class(double score) {
  if (score >= 0.8) return "risk-high";
  if (score >= 0.5) return "risk-med";
  return "risk-low";
}

std::string two_decimals(double score) {
  // glibc's printf rounds the exact binary value, an exact tie to the even digit.
  char buf[400];  // the widest finite double, 309 digits, fits
  const int n = std::snprintf(buf, sizeof buf, "%.2f", score);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::vector<FlaggedRow> read_flagged(std::string_view json_text) {
  const json items = read_array(json_text);
  std::vector<FlaggedRow> rows;
  rows.reserve(items.size());
  for (const json& item : items)
    rows.push_back({text_member(item, "device_id"), integer_member(item, "block_count"),
                    number_member(item, "risk_score")});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const FlaggedRow& a, const FlaggedRow& b) { return a.risk_score > b.risk_score; });
  if (rows.size() > kFlaggedShown) rows.resize(kFlaggedShown);
  return rows;
}

std::vector<BlockRow> read_recent_blocks(std::string_view json_text) {
  const json items = read_array(json_text);
  std::vector<BlockRow> rows;
  for (const json& item : items) {
    if (rows.size() == kRecentShown) break;
    rows.push_back({text_member(item, "url"), text_member(item, "category"), integer_member(item, "timestamp")});
  }
  return rows;
}

std::vector<ReviewRow> read_review_queue(std::string_view json_text) {
  const json items = read_array(json_text);
  std::vector<ReviewRow> rows;
  rows.reserve(items.size());
  for (const json& item : items) rows.push_back({text_member(item, "url"), text_member(item, "category")});
  return rows;
}

std::optional<std::vector<HealthRow>> read_health(std::string_view json_text) {
  const auto value = parse_json(json_text);
  if (!value) return std::nullopt;
  const json* modules = member(*value, "modules");
  if (modules == nullptr || !modules->is_object()) return std::nullopt;
  // Object members iterate in byte order of their names.
  std::vector<HealthRow> rows;
  for (const auto& [name, status] : modules->items()) {
    const json* healthy = member(status, "healthy");
    rows.push_back({name, healthy != nullptr && healthy->is_boolean() && healthy->get<bool>()});
  }
  return rows;
}

}  // namespace brindlewick::gui_dashboard
