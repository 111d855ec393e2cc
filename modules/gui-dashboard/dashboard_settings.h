// How the dashboard reads its settings: the rate colour, the alert class, the theme
// colour check and the four JSON lists. Nothing here fails; unreadable input falls back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui-dashboard/dashboard_page.h"

namespace brindlewick::gui_dashboard {

inline constexpr std::string_view kDefaultTheme = "#78ff78";
inline constexpr size_t kFlaggedShown = 10;
inline constexpr size_t kRecentShown = 15;

// "red" above 50 or not a number, "green" below 20, else "yellow"; a text that is not a
// decimal number (or inf, infinity, nan) counts as 0.
std::string_view rate_colour(std::string_view block_rate);
// "alert-red" when the text is a signed 32-bit decimal integer of at least 1, else "".
std::string_view alert_class(std::string_view urgent_alerts);
// The theme colour when it is a plain CSS colour text (the empty text, #hex, a name,
// rgb(...), hsl(...) and the like), else the default: it stands inside style rules,
// where anything else could end the declaration, the rule or the style element.
std::string_view theme_or_default(std::string_view theme_color);

std::string_view risk_class(double score);
// Two digits after the point, rounded from the exact value, ties to even ("0.80").
std::string two_decimals(double score);

// The JSON lists: a text that is not exactly one JSON array gives no rows.
// Flagged students come sorted by score (highest first, stable) and cut to ten.
std::vector<FlaggedRow> read_flagged(std::string_view json);
std::vector<BlockRow> read_recent_blocks(std::string_view json);  // the first fifteen
std::vector<ReviewRow> read_review_queue(std::string_view json);
// The members of "modules" in byte order of their names; nullopt when the text is not
// JSON, not an object, or "modules" is missing or not an object.
std::optional<std::vector<HealthRow>> read_health(std::string_view json);

}  // namespace brindlewick::gui_dashboard
