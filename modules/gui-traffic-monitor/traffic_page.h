// The figures of one traffic-monitor call and the texts made from them: the page, the
// JSON summary and the identifier's pre-image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlewick::gui_traffic_monitor {

using Ranked = std::vector<std::pair<std::string_view, uint64_t>>;

struct RecentRow {
  std::string_view request_id, url, decision;
  std::optional<std::string_view> category, tier;
};

struct TrafficFigures {
  uint64_t total = 0, blocked = 0, allowed = 0, latest = 0;
  double block_rate = 0.0;  // percent; exactly 0 without rows
  Ranked top_categories;    // at most 5, count descending then text ascending
  Ranked top_domains;       // at most 10, likewise
  Ranked tiers;             // every tier, in the one order the page and the summary share
  std::vector<RecentRow> recent;  // the last 20 rows, in input order
};

// The domain the page counts: after the last "://", before the first "/", then before
// the first ":". Nothing is trimmed or lower-cased.
std::string_view url_domain(std::string_view url);

std::string render_traffic_page(const TrafficFigures& figures);
std::string traffic_summary_json(const TrafficFigures& figures);
// One digit after the point, rounded from the exact value, ties to even ("6.2" for 6.25).
std::string one_decimal(double value);

}  // namespace brindlewick::gui_traffic_monitor
