/*
 * Turns a batch of key/value rows into one HTML document. process folds the rows into a map, hands
 * back the fold's error if there is one, and otherwise wraps the result of compute_dashboard in a
 * batch. compute_dashboard fills a DashboardView from the settings and renders it; the view's text
 * fields are string_views, so the text behind them must outlive the rendering.
 */
#include "gui-dashboard/gui_dashboard.h"

#include "gui-dashboard/dashboard_page.h"
#include "gui-dashboard/dashboard_settings.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::gui_dashboard {

namespace {

constexpr std::string_view kMetadata =
    R"({"page":"dashboard","panels":["flagged_students","review_queue","recent_blocks","system_health","summary_cards"]})";

// "dashboard", then every key and its value with no separators; the map keeps its keys
// in byte order, settings or not.
std::string document_id(const kv_frame::Map& settings) {
  row_hash::PreImage pre;
  pre.text("dashboard");
  // Settings that the page does not read enter the hash as well.
  for (const auto& [key, value] : settings) pre.text(key).text(value);
  return pre.hex();
}

}  // namespace

shapes::Document compute_dashboard(const kv_frame::Map& settings) {
  const auto setting = [&](std::string_view key, std::string_view fallback) {
    return kv_frame::get_or(settings, key, fallback);
  };

  DashboardView view;
  view.theme_color = theme_or_default(setting("theme_color", kDefaultTheme));
  view.active_devices = setting("active_devices_count", "0");
  view.block_rate = setting("block_rate_today", "0.0");
  view.open_tickets = setting("open_tickets_count", "0");
  view.urgent_alerts = setting("urgent_alerts_count", "0");
  // Both derived values read fields of the view, so block_rate and urgent_alerts must be set
  // before them.
  view.rate_colour = rate_colour(view.block_rate);
  view.alert_class = alert_class(view.urgent_alerts);
  view.flagged = read_flagged(setting("flagged_students_json", "[]"));
  view.recent_blocks = read_recent_blocks(setting("recent_blocks_json", "[]"));
  view.review_queue = read_review_queue(setting("review_queue_json", "[]"));
  // The "{}" fallback has no "modules" member, so read_health gives nullopt and the panel reports
  // no data.
  view.health = read_health(setting("system_health_json", "{}"));

  return {document_id(settings), render_dashboard_page(view), "text/html", std::string(kMetadata)};
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto settings = kv_frame::fold(input);
  if (!settings) return settings.error();
  return shapes::document_batch(compute_dashboard(*settings));
}

}  // namespace brindlewick::gui_dashboard
