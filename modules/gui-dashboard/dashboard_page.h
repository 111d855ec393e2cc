// The dashboard page text: one line, fixed layout, with the values that the settings
// decide. Every inserted value is escaped for where it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlewick::gui_dashboard {

struct FlaggedRow {
  std::string device_id;
  int64_t block_count = 0;
  double risk_score = 0.0;
};

struct BlockRow {
  std::string url;
  std::string category;
  int64_t timestamp = 0;
};

struct ReviewRow {
  std::string url;
  std::string category;
};

struct HealthRow {
  std::string module;
  bool healthy = false;
};

struct DashboardView {
  std::string_view theme_color;  // already checked to be a plain CSS colour text
  std::string_view active_devices, block_rate, open_tickets, urgent_alerts;  // card texts
  std::string_view rate_colour;  // "red", "yellow" or "green"
  std::string_view alert_class;  // "alert-red" or ""
  std::vector<FlaggedRow> flagged;  // sorted and cut to the rows shown
  std::vector<BlockRow> recent_blocks;
  std::vector<ReviewRow> review_queue;
  std::optional<std::vector<HealthRow>> health;  // nullopt: no module data
};

std::string render_dashboard_page(const DashboardView& view);

}  // namespace brindlewick::gui_dashboard
