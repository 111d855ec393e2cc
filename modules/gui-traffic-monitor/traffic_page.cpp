/*
 * Renders one TrafficFigures as an HTML page or as a JSON object, by appending pieces to a single
 * string. The page starts with a fixed head and, for a total of 0, goes straight to a short
 * notice; otherwise the section helpers run in the order the reader sees. Texts taken from rows
 * pass through the escaper of their format, while numbers and fixed labels go in directly. Nothing
 * is sorted here: both outputs keep the order of the ranked lists they are given.
 */
#include "gui-traffic-monitor/traffic_page.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "html_escape.h"
#include "json_write.h"
#include "number_text.h"

namespace brindlewick::gui_traffic_monitor {

namespace {

using html_escape::append_escaped;

// The refresh tag makes the browser reload the page every 30 seconds. The helpers below use these
// class names, so rename them in both places. The body stays open until kEnd closes it.
constexpr std::string_view kHead =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"30\">"
    "<title>Brindlewick Traffic Monitor</title>"
    "<style>"
    "body{font-family:Arial,sans-serif;background:#1a1a2e;color:#eee;margin:20px}"
    "h1{color:#78ff78;text-align:center}"
    ".cards{display:flex;gap:20px;justify-content:center;margin:20px 0}"
    ".card{background:#16213e;border-radius:8px;padding:20px;text-align:center;min-width:150px}"
    ".card h2{margin:0;font-size:14px;color:#aaa}"
    ".card .value{font-size:28px;font-weight:bold;color:#78ff78}"
    ".bar-chart{margin:20px 0}"
    ".bar-row{display:flex;align-items:center;margin:5px 0}"
    ".bar-label{width:150px;text-align:right;padding-right:10px}"
    ".bar{height:20px;background:#78ff78;border-radius:3px;min-width:2px}"
    ".bar-red{background:#ff4444}"
    "table{width:100%;border-collapse:collapse;margin:20px 0}"
    "th,td{padding:8px;text-align:left;border-bottom:1px solid #333}"
    "th{background:#16213e;color:#78ff78}"
    ".block{color:#ff4444;font-weight:bold}"
    ".allow{color:#78ff78;font-weight:bold}"
    "</style></head><body>"
    "<h1>Brindlewick Traffic Monitor</h1>";

constexpr std::string_view kEnd = "</body></html>";

// Slices take these in turn and start over after the fifth, so a sixth tier is "#78ff78" again.
constexpr std::array<std::string_view, 5> kPieColours = {"#78ff78", "#ff4444", "#ffaa00", "#44aaff", "#ff44ff"};

// Nothing is escaped here: title, value and unit must already be valid HTML, as the literals and
// formatted numbers from append_cards are.
void append_card(std::string& out, std::string_view title, std::string_view value, std::string_view unit = "") {
  out.append("<div class=\"card\"><h2>");
  out.append(title);
  out.append("</h2><div class=\"value\">");
  out.append(value);
  out.append(unit);
  out.append("</div></div>");
}

void append_cards(std::string& out, const TrafficFigures& f) {
  out.append("<div class=\"cards\">");
  append_card(out, "Total Requests", std::to_string(f.total));
  append_card(out, "Blocked", std::to_string(f.blocked));
  append_card(out, "Allowed", std::to_string(f.allowed));
  // block_rate is already a percentage, so it only needs its unit.
  append_card(out, "Block Rate", one_decimal(f.block_rate), "%");
  out.append("</div>");
}

// Bars are relative to the largest count, not to the total: counts of 40, 10 and 3 give widths of
// 100%, 25% and 7%.
void append_category_bars(std::string& out, const Ranked& categories) {
  if (categories.empty()) return;
  // Starting at 1 keeps the division below defined when every count is 0.
  uint64_t scale = 1;
  for (const auto& [category, count] : categories) scale = std::max(scale, count);
  out.append("<h2>Category Breakdown</h2><div class=\"bar-chart\">");
  for (const auto& [category, count] : categories) {
    out.append("<div class=\"bar-row\"><div class=\"bar-label\">");
    append_escaped(out, category);
    out.append("</div><div class=\"");
    out.append(category == "gambling" || category == "pornography" ? "bar bar-red" : "bar");
    out.append("\" style=\"width:");
    // Integer division rounds down, so 1 against a largest count of 300 gives 0%; the min-width of
    // .bar still leaves a visible sliver.
    number_text::append_integer(out, count * 100 / scale);
    out.append("%\"></div><span style=\"margin-left:10px\">");
    number_text::append_integer(out, count);
    out.append("</span></div>");
  }
  out.append("</div>");
}

void append_domain_table(std::string& out, const Ranked& domains) {
  if (domains.empty()) return;
  out.append("<h2>Top Blocked Domains</h2><table><tr><th>Domain</th><th>Count</th></tr>");
  for (const auto& [domain, count] : domains) {
    out.append("<tr><td>");
    append_escaped(out, domain);
    out.append("</td><td>");
    number_text::append_integer(out, count);
    out.append("</td></tr>");
  }
  out.append("</table>");
}

// Each tier gets its share of 360 degrees. Counts of 3 and 1 sum to 4, so the first slice runs
// from 0 to 270 and the second from 270 to 360.
void append_tier_pie(std::string& out, const Ranked& tiers) {
  if (tiers.empty()) return;
  uint64_t sum = 0;
  for (const auto& [tier, count] : tiers) sum += count;
  out.append("<h2>Tier Distribution</h2>");
  out.append("<div style=\"width:200px;height:200px;border-radius:50%;background:conic-gradient(");
  double start = 0.0;
  for (size_t k = 0; k < tiers.size(); ++k) {
    const double angle = (static_cast<double>(tiers[k].second) / static_cast<double>(sum)) * 360.0;
    const double end = start + angle;
    if (k > 0) out.append(", ");
    out.append(kPieColours[k % kPieColours.size()]);
    out.push_back(' ');
    number_text::append_plain(out, start);
    out.append("deg ");
    number_text::append_plain(out, end);
    out.append("deg");
    // The next slice starts at the very value where this one ended, which leaves no gap or overlap
    // between colours.
    start = end;
  }
  out.append(");margin:auto\"></div>");
  out.append("<ul>");
  // The list follows the order of the slices and carries the names and counts that the gradient
  // cannot show.
  for (const auto& [tier, count] : tiers) {
    out.append("<li>");
    append_escaped(out, tier);
    out.append(": ");
    number_text::append_integer(out, count);
    out.append("</li>");
  }
  out.append("</ul>");
}

// Unlike the ranked sections, this one has no check for an empty list and then writes the header
// row alone.
void append_recent(std::string& out, const std::vector<RecentRow>& rows) {
  out.append(
      "<h2>Recent Decisions</h2><table><tr><th>Request ID</th><th>URL</th><th>Decision</th>"
      "<th>Category</th><th>Tier</th></tr>");
  for (const auto& r : rows) {
    out.append("<tr><td>");
    append_escaped(out, r.request_id);
    out.append("</td><td>");
    append_escaped(out, r.url);
    // Only the exact text "block" gets the red class; the cell still shows whatever decision the
    // row holds.
    out.append(r.decision == "block" ? "</td><td class=\"block\">" : "</td><td class=\"allow\">");
    append_escaped(out, r.decision);
    out.append("</td><td>");
    // The dash stands for an absent category; one that is present but empty leaves the cell blank.
    append_escaped(out, r.category.value_or("-"));
    out.append("</td><td>");
    append_escaped(out, r.tier.value_or("-"));
    out.append("</td></tr>");
  }
  out.append("</table>");
}

// {"<name>":"<text>","count":<n>} items separated by ",".
void append_ranked_json(std::string& out, std::string_view name, const Ranked& ranked) {
  // Writes no brackets, so an empty list adds nothing and the caller's "[" and "]" form an empty
  // array. The name goes in unescaped and must be a plain key.
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"");
    out.append(name);
    out.append("\":\"");
    json_write::append_escaped(out, ranked[i].first);
    out.append("\",\"count\":");
    number_text::append_integer(out, ranked[i].second);
    out.push_back('}');
  }
}

}  // namespace

std::string_view url_domain(std::string_view url) {
  const size_t scheme_end = url.rfind("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  // When the character is missing, find returns npos and substr keeps the whole rest; the same
  // holds for the colon.
  rest = rest.substr(0, rest.find('/'));
  return rest.substr(0, rest.find(':'));
}

std::string one_decimal(double value) {
  // glibc's printf rounds the exact binary value, an exact tie to the even digit.
  char buf[400];
  // The largest double has 309 digits before the point, so sign, fraction and terminator still fit
  // in the buffer.
  const int n = std::snprintf(buf, sizeof buf, "%.1f", value);
  // A negative n reports a formatting error and yields an empty string.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string render_traffic_page(const TrafficFigures& f) {
  std::string out;
  // An estimate that saves reallocations, 7296 bytes for 20 rows; longer content still fits
  // because the string grows.
  out.reserve(4096 + f.recent.size() * 160);
  out.append(kHead);
  if (f.total == 0) {
    out.append("<p>No traffic data</p>");
    out.append(kEnd);
    return out;
  }
  append_cards(out, f);
  append_category_bars(out, f.top_categories);
  append_domain_table(out, f.top_domains);
  append_tier_pie(out, f.tiers);
  append_recent(out, f.recent);
  out.append(kEnd);
  return out;
}

// There is no short form for zero traffic: every key is written, with zeros and empty containers.
std::string traffic_summary_json(const TrafficFigures& f) {
  std::string out = "{\"total_requests\":";
  number_text::append_integer(out, f.total);
  out.append(",\"blocked\":");
  number_text::append_integer(out, f.blocked);
  out.append(",\"allowed\":");
  number_text::append_integer(out, f.allowed);
  out.append(",\"block_rate_pct\":");
  // Written without quotes as a JSON number, so block_rate must be finite.
  out.append(one_decimal(f.block_rate));
  out.append(",\"top_categories\":[");
  append_ranked_json(out, "category", f.top_categories);
  out.append("],\"top_domains\":[");
  append_ranked_json(out, "domain", f.top_domains);
  // Tiers form an object keyed by tier name rather than an array of items, so the names need to be
  // distinct.
  out.append("],\"tier_distribution\":{");
  for (size_t i = 0; i < f.tiers.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    json_write::append_escaped(out, f.tiers[i].first);
    out.append("\":");
    number_text::append_integer(out, f.tiers[i].second);
  }
  out.append("}}");
  return out;
}

}  // namespace brindlewick::gui_traffic_monitor
