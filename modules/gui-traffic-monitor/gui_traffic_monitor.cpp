/*
 * Turns a batch of filter decisions into one HTML page and a JSON summary of the same figures.
 * process checks the columns, lays views over them and calls compute_traffic_page, which counts in
 * one pass, ranks the counts, takes the last rows and hands the figures to the two renderers. The
 * texts are passed on as views, so the input batch must stay alive until the document is built.
 */
#include "gui-traffic-monitor/gui_traffic_monitor.h"

#include <algorithm>
#include <map>

#include "column_check.h"
#include "gui-traffic-monitor/traffic_page.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::gui_traffic_monitor {

namespace {

constexpr size_t kTopCategories = 5;
constexpr size_t kTopDomains = 10;
constexpr size_t kRecentRows = 20;

// Byte-wise keys; the tier table's own order is the order the page and summary use.
using Counts = std::map<std::string_view, uint64_t>;

// Count descending, then text ascending, cut to `keep`.
Ranked rank(const Counts& counts, size_t keep) {
  Ranked ranked(counts.begin(), counts.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Map keys are unique, so the text settles every tie and the order is fixed although std::sort
    // is not stable: "drugs" with 3 comes before "gambling" with 3.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (ranked.size() > keep) ranked.resize(keep);
  return ranked;
}

}  // namespace

shapes::Document compute_traffic_page(const std::vector<std::string_view>& request_ids,
                              const std::vector<std::string_view>& urls,
                              const std::vector<std::string_view>& decisions,
                              const std::vector<std::optional<std::string_view>>& categories,
                              const std::vector<std::optional<std::string_view>>& tiers,
                              const std::vector<uint64_t>& timestamps_ns) {
  TrafficFigures f;
  f.total = request_ids.size();
  Counts category_counts, domain_counts, tier_counts;
  for (size_t i = 0; i < f.total; ++i) {
    // The match is exact. A decision such as "Block" raises neither counter but stays in the
    // total, so blocked plus allowed can be less than total.
    if (decisions[i] == "block") {
      ++f.blocked;
      if (categories[i]) ++category_counts[*categories[i]];
      ++domain_counts[url_domain(urls[i])];
    } else if (decisions[i] == "allow") {
      ++f.allowed;
    }
    if (tiers[i]) ++tier_counts[*tiers[i]];
    f.latest = std::max(f.latest, timestamps_ns[i]);
  }
  // No rows would mean 0/0, which is NaN, hence the fixed 0.0. One block in 16 rows gives 6.25.
  f.block_rate = f.total == 0 ? 0.0 : (static_cast<double>(f.blocked) / static_cast<double>(f.total)) * 100.0;
  f.top_categories = rank(category_counts, kTopCategories);
  f.top_domains = rank(domain_counts, kTopDomains);
  f.tiers.assign(tier_counts.begin(), tier_counts.end());

  // The sizes are unsigned, so 3 - 20 would wrap to a huge index. With 25 rows the list starts at
  // index 5, the sixth row.
  const size_t first_recent = f.total > kRecentRows ? f.total - kRecentRows : 0;
  for (size_t i = first_recent; i < f.total; ++i)
    f.recent.push_back({request_ids[i], urls[i], decisions[i], categories[i], tiers[i]});

  // The identifier takes the rate in its shortest form (6.25), the page its one-decimal form.
  row_hash::PreImage pre;
  // No row text enters the identifier: batches that agree in total, rate and latest timestamp
  // share it, even when their URLs differ.
  pre.text("traffic_monitor").integer(f.total).number(f.block_rate).integer(f.latest);
  return {pre.hex(), render_traffic_page(f), "text/html", traffic_summary_json(f)};
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* decision = check.utf8("decision");
  const auto* category = check.utf8("category");
  const auto* tier = check.utf8("tier");
  const auto* timestamp_ns = check.uint64("timestamp_ns");
  // The column pointers may be used only behind this check.
  if (!check) return check.error();

  // Views into the input columns; only category and tier are read with their null flags.
  const size_t n = request_id->size();
  std::vector<std::string_view> request_ids(n), urls(n), decisions(n);
  std::vector<std::optional<std::string_view>> categories(n), tiers(n);
  std::vector<uint64_t> timestamps(n);
  for (size_t i = 0; i < n; ++i) {
    request_ids[i] = request_id->value(i);
    urls[i] = url->value(i);
    decisions[i] = decision->value(i);
    categories[i] = category->get(i);
    tiers[i] = tier->get(i);
    timestamps[i] = timestamp_ns->value(i);
  }
  return shapes::document_batch(compute_traffic_page(request_ids, urls, decisions, categories, tiers, timestamps));
}

}  // namespace brindlewick::gui_traffic_monitor
