/*
 * Builds the whole dashboard as one string, appending fixed markup and the values of a
 * DashboardView in page order. render_dashboard_page owns the buffer and passes it by reference to
 * one helper per section; the helpers only append, so the order of the calls is the order of the
 * page, and an element opened by one piece may be closed by another. Free text goes through the
 * escape helpers. The theme inside the style sheet, the rate colour and the alert class are
 * inserted as they are, so the view must already hold checked or fixed values for them.
 */
#include "gui-dashboard/dashboard_page.h"

#include "gui-dashboard/dashboard_settings.h"
#include "html_escape.h"
#include "number_text.h"

namespace brindlewick::gui_dashboard {

namespace {

using html_escape::append_escaped;

// The style sheet, cut where the theme colour goes (seven places; the eighth is the
// footer text).
constexpr std::string_view kStyleBeforeTopbarBorder =
    "body { font-family: Arial, sans-serif; margin: 0; padding: 0; background: #f0f0f0; }"
    ".sidebar { position: fixed; left: 0; top: 0; width: 220px; height: 100%; background: #2c3e50; "
    "color: white; padding-top: 20px; }"
    ".sidebar a { display: block; color: white; padding: 12px 16px; text-decoration: none; }"
    ".sidebar a:hover { background: #34495e; }"
    ".main { margin-left: 220px; padding: 20px; }"
    ".topbar { background: white; padding: 15px; border-bottom: 3px solid ";
// Each piece after the first opens with the ';' that ends the declaration the theme colour
// completes. The theme must therefore be a bare value: "red" gives "border-bottom: 3px solid red;
// display: flex".
constexpr std::string_view kStyleBeforeTopbarHeading =
    "; display: flex; justify-content: space-between; align-items: center; }"
    ".topbar h1 { margin: 0; color: ";
constexpr std::string_view kStyleBeforeCardBorder =
    "; }"
    ".cards { display: flex; gap: 15px; margin: 20px 0; }"
    ".card { background: white; padding: 20px; border-radius: 8px; flex: 1; "
    "box-shadow: 0 2px 4px rgba(0,0,0,0.1); border-left: 4px solid ";
constexpr std::string_view kStyleBeforeCardValue =
    "; }"
    ".card h3 { margin: 0 0 10px 0; color: #333; }"
    ".card .value { font-size: 28px; font-weight: bold; color: ";
constexpr std::string_view kStyleBeforePanelHeading =
    "; }"
    ".two-col { display: flex; gap: 20px; }"
    ".col { flex: 1; }"
    ".panel { background: white; border-radius: 8px; padding: 15px; margin-bottom: 20px; "
    "box-shadow: 0 2px 4px rgba(0,0,0,0.1); }"
    ".panel h2 { margin-top: 0; color: ";
// This piece stands between two theme colours in the same rule, the panel heading's text and its
// underline.
constexpr std::string_view kStyleBeforePanelBorder = "; border-bottom: 2px solid ";
constexpr std::string_view kStyleBeforeSearchBorder =
    "; padding-bottom: 8px; }"
    "table { width: 100%; border-collapse: collapse; }"
    "th, td { padding: 8px 12px; text-align: left; border-bottom: 1px solid #ddd; }"
    "th { background: #f5f5f5; }"
    ".risk-high { color: red; font-weight: bold; }"
    ".risk-med { color: orange; }"
    ".risk-low { color: green; }"
    ".btn-check { background: green; color: white; border: none; padding: 4px 8px; border-radius: 4px; "
    "cursor: pointer; }"
    ".btn-cross { background: red; color: white; border: none; padding: 4px 8px; border-radius: 4px; "
    "cursor: pointer; }"
    ".indicator { display: inline-block; width: 12px; height: 12px; border-radius: 50%; margin-right: 6px; }"
    ".green { background: green; }"
    ".red { background: red; }"
    ".search-bar { margin: 20px 0; }"
    ".search-bar input { width: 100%; padding: 12px; border: 2px solid ";
constexpr std::string_view kStyleEnd =
    "; border-radius: 6px; font-size: 16px; }"
    ".footer { text-align: center; padding: 20px; color: #666; border-top: 1px solid #ddd; margin-top: 20px; }"
    ".alert-red { color: red; }";

constexpr std::string_view kHead =
    "<!DOCTYPE html><html><head><title>Brindlewick \u2014 IT Director Dashboard</title><style>";

// The sidebar's heading keeps its own colour whatever the theme.
constexpr std::string_view kSidebarAndTopbar =
    "</style></head><body>"
    "<div class='sidebar'><h2 style='padding: 0 16px; color: #78ff78;'>Brindlewick</h2>"
    "<a href='#'>Dashboard</a><a href='#'>Traffic Monitor</a><a href='#'>Flagged Students</a>"
    "<a href='#'>Review Queue</a><a href='#'>Device Search</a><a href='#'>System Health</a>"
    "<a href='#'>Admin Settings</a><a href='#'>Helpdesk</a></div>"
    "<div class='main'>"
    "<div class='topbar'><h1>Brindlewick</h1><span>School Name Placeholder</span>"
    "<span id='current-date'></span></div>";

// The doubled braces are part of the page; browsers run the nested block the same way.
constexpr std::string_view kSearchBar =
    "<div class='search-bar'><input type='text' placeholder='Search device ID or name...' "
    "onkeypress='if(event.key===\"Enter\"){{window.location.href=\"/device-search?q=\"+this.value;}}'>"
    "</div>";

// Three of the panels show this for an empty list; the health panel shows it only when there is no
// module data.
constexpr std::string_view kNoData = "<p>No data available</p>";

// The first closing div ends the 'main' element that kSidebarAndTopbar opened. The script comes
// after the date span, so the element exists when the script runs. The date is filled in by the
// browser, which keeps the generated page dependent on the view alone.
constexpr std::string_view kTail =
    "</div>"
    "<script>document.getElementById('current-date').textContent = new Date().toLocaleDateString();</script>"
    "</body></html>";

// Alternates the seven pieces with the theme colour and closes with kStyleEnd; swapping two pieces
// would put the colour into the wrong declarations. The colour is not HTML-escaped because
// browsers do not decode entities inside a style element. An empty theme leaves "color: ;", which
// browsers drop, and "3px solid ;", which takes the element's text colour.
void append_style(std::string& out, std::string_view theme) {
  out.append(kStyleBeforeTopbarBorder);
  out.append(theme);
  out.append(kStyleBeforeTopbarHeading);
  out.append(theme);
  out.append(kStyleBeforeCardBorder);
  out.append(theme);
  out.append(kStyleBeforeCardValue);
  out.append(theme);
  out.append(kStyleBeforePanelHeading);
  out.append(theme);
  out.append(kStyleBeforePanelBorder);
  out.append(theme);
  out.append(kStyleBeforeSearchBorder);
  out.append(theme);
  out.append(kStyleEnd);
}

// The card figures are shown as the texts they arrived as, not as parsed numbers. A block rate of
// "abc" is still displayed as "abc", although rate_colour counts it as 0 and picks green.
void append_cards(std::string& out, const DashboardView& v) {
  out.append("<div class='cards'>");
  out.append("<div class='card'><h3>Active Devices</h3><div class='value'>");
  append_escaped(out, v.active_devices);
  out.append("</div></div>");
  out.append("<div class='card'><h3>Block Rate Today</h3><div class='value' style='color: ");
  // An inline style takes precedence over the theme colour that the style sheet gives to card
  // values.
  out.append(v.rate_colour);
  out.append(";'>");
  append_escaped(out, v.block_rate);
  out.append("</div></div>");
  out.append("<div class='card'><h3>Open Tickets</h3><div class='value'>");
  append_escaped(out, v.open_tickets);
  out.append("</div></div>");
  // Without an alert class the attribute keeps its trailing blank: 'value '.
  out.append("<div class='card'><h3>Urgent Alerts</h3><div class='value ");
  out.append(v.alert_class);
  out.append("'>");
  append_escaped(out, v.urgent_alerts);
  out.append("</div></div>");
  out.append("</div>");
}

// Draws the rows in the order given, without sorting or cutting; read_flagged has done both by
// then.
void append_flagged(std::string& out, const std::vector<FlaggedRow>& rows) {
  if (rows.empty()) {
    out.append(kNoData);
    return;
  }
  out.append("<table><tr><th>Device ID</th><th>Block Count</th><th>Risk Score</th></tr>");
  for (const auto& r : rows) {
    out.append("<tr><td>");
    append_escaped(out, r.device_id);
    out.append("</td><td>");
    number_text::append_integer(out, r.block_count);
    out.append("</td><td class='");
    // The class comes from the unrounded score while the cell shows two decimals, so 0.79999 reads
    // "0.80" but is still "risk-med".
    out.append(risk_class(r.risk_score));
    out.append("'>");
    // The text is a printf of a double and holds no markup characters, so it needs no escaping.
    out.append(two_decimals(r.risk_score));
    out.append("</td></tr>");
  }
  out.append("</table>");
}

// The timestamp is printed as the plain integer from the settings, with no conversion to a date; a
// row that had no usable timestamp shows 0.
void append_recent_blocks(std::string& out, const std::vector<BlockRow>& rows) {
  if (rows.empty()) {
    out.append(kNoData);
    return;
  }
  out.append("<table><tr><th>URL</th><th>Category</th><th>Timestamp</th></tr>");
  for (const auto& r : rows) {
    out.append("<tr><td>");
    append_escaped(out, r.url);
    out.append("</td><td>");
    append_escaped(out, r.category);
    out.append("</td><td>");
    number_text::append_integer(out, r.timestamp);
    out.append("</td></tr>");
  }
  out.append("</table>");
}

// Each URL is written three times in two contexts: once as cell text, then as the script argument
// of both buttons. Each context needs its own escape function.
void append_review_queue(std::string& out, const std::vector<ReviewRow>& rows) {
  if (rows.empty()) {
    out.append(kNoData);
    return;
  }
  out.append("<table><tr><th>URL</th><th>Category</th><th>Actions</th></tr>");
  for (const auto& r : rows) {
    out.append("<tr><td>");
    append_escaped(out, r.url);
    out.append("</td><td>");
    append_escaped(out, r.category);
    // The URL stands in a script string inside a single-quoted attribute.
    out.append("</td><td><button class='btn-check' onclick='approve(\"");
    // The browser decodes the attribute first and then runs the result as script. HTML escaping
    // alone would be undone before the script is parsed, and a quote in the URL would end the
    // string early, so this helper has to cover both layers.
    html_escape::append_script_string_in_attribute(out, r.url);
    out.append("\")'>\u2713 Check</button> <button class='btn-cross' onclick='deny(\"");
    html_escape::append_script_string_in_attribute(out, r.url);
    out.append("\")'>\u2717 Cross</button></td></tr>");
  }
  out.append("</table>");
}

// Tells absent data from an empty list, unlike the other panels: nullopt gives the no-data text,
// while an empty vector gives a table with only its heading row.
void append_health(std::string& out, const std::optional<std::vector<HealthRow>>& rows) {
  if (!rows) {
    out.append(kNoData);
    return;
  }
  out.append("<table><tr><th>Module</th><th>Status</th></tr>");
  for (const auto& r : *rows) {
    out.append("<tr><td>");
    append_escaped(out, r.module);
    // The flag picks between two fixed endings for the row, so only the module name needs
    // escaping.
    out.append(r.healthy ? "</td><td><span class='indicator green'></span>Healthy</td></tr>"
                         : "</td><td><span class='indicator red'></span>Unhealthy</td></tr>");
  }
  out.append("</table>");
}

}  // namespace

// Expects a finished view: theme_color must have passed theme_or_default, and the strings behind
// the view's string_views must stay alive until this returns.
std::string render_dashboard_page(const DashboardView& v) {
  std::string out;
  // Only a starting capacity that saves early reallocations; the string grows past it when the
  // lists are long.
  out.reserve(4096);
  out.append(kHead);
  append_style(out, v.theme_color);
  out.append(kSidebarAndTopbar);
  append_cards(out, v);
  out.append(kSearchBar);

  out.append("<div class='two-col'><div class='col'>");
  out.append("<div class='panel'><h2>Flagged Students</h2>");
  append_flagged(out, v.flagged);
  out.append("</div><div class='panel'><h2>Recent Blocks</h2>");
  append_recent_blocks(out, v.recent_blocks);
  out.append("</div></div><div class='col'>");
  out.append("<div class='panel'><h2>Review Queue</h2>");
  append_review_queue(out, v.review_queue);
  out.append("</div><div class='panel'><h2>System Health</h2>");
  append_health(out, v.health);
  // Closes the last panel, the second column and the two-column row. The 'main' element stays open
  // so that the footer falls inside it.
  out.append("</div></div></div>");

  out.append("<div class='footer'>Brindlewick v1.0 | Theme: ");
  // Here the theme is ordinary HTML text, so it is escaped. It names the colour in use: a setting
  // that was refused shows up as the default.
  append_escaped(out, v.theme_color);
  out.append("</div>");
  out.append(kTail);
  return out;
}

}  // namespace brindlewick::gui_dashboard
