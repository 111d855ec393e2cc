/*
 * Feeds batches of key/value rows to gui_dashboard::process and compares the HTML page and the
 * other columns of the document row with exact texts. A test hands its rows to run() or page(),
 * and panel() then cuts one list out of the page so that its whole markup can be compared in one
 * step. Where a rule touches several places on the page, count() tells how often a text stands
 * there. The tests share no state, so they can run in any order; the default page test also needs
 * its golden file under GOLDEN_DIR.
 */
#include "gui-dashboard/gui_dashboard.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Binary mode keeps the line ends as stored, so the comparison is byte for byte. A file that can't
// be opened gives an empty text rather than an error, which is why the default page test checks
// for that first.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The error text is read only when the check fails, because gtest evaluates the streamed message
// just in that case.
record_batch::RecordBatch run(const Rows& rows) {
  auto out = gui_dashboard::process(test_fixture::key_values(rows));
  EXPECT_TRUE(out.ok()) << out.error().text;
  return *out;
}

std::string page(const Rows& rows) { return *test_fixture::text(run(rows), "content", 0); }

// Counts matches that don't overlap, since the search goes on behind the whole match: "aa" is
// found once in "aaa". The part must not be empty, or the position would stay where it is and the
// loop would not end.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The list part of one panel: what stands between its heading and the panel's end.
std::string panel(const std::string& page, const std::string& heading) {
  // The tags belong to the search text, so the same words elsewhere on the page, outside such a
  // heading, are not taken for the panel.
  const std::string open = "<h2>" + heading + "</h2>";
  const size_t from = page.find(open);
  // This marker equals none of the expected panel texts, so a missing heading fails the comparison
  // and can be told apart from an empty list.
  if (from == std::string::npos) return "(no panel)";
  const size_t start = from + open.size();
  // The first closing div behind the heading ends the panel, so this works as long as the list
  // itself contains no div. With no closing div the length is still huge and substr cuts it to the
  // rest of the page.
  return page.substr(start, page.find("</div>", start) - start);
}

constexpr const char* kNoData = "<p>No data available</p>";

TEST(GuiDashboard, DefaultPageMatchesGolden) {
  const std::string expected = golden("default_page.html");
  // Stops the test when the golden file could not be read, before a whole page is printed as the
  // difference.
  ASSERT_FALSE(expected.empty());
  // The route's input (a key that is no setting) and an empty batch show every default.
  for (const Rows& rows : {Rows{{"test", "brindlewick"}}, Rows{}}) {
    const auto out = run(rows);
    ASSERT_EQ(out.num_rows(), 1u);
    EXPECT_EQ(*test_fixture::text(out, "content", 0), expected);
  }
}

TEST(GuiDashboard, DocumentRow) {
  const auto out = run({{"test", "brindlewick"}});
  // The comparison is on a list, so the order of the columns counts as well as their names.
  EXPECT_EQ(test_fixture::field_names(out),
            (std::vector<std::string>{"doc_id", "content", "format", "encoding", "metadata_json"}));
  // The key "test" is no setting and leaves the page at its defaults, yet it enters the
  // identifier: the empty batch in the next test has the same page but another doc_id.
  EXPECT_EQ(test_fixture::text(out, "doc_id", 0), "5e7c9785dc9c42605944a6bdcc47d7a02c2c4d0189da9635cc9c9a9cc9f67b98");
  EXPECT_EQ(test_fixture::text(out, "format", 0), "text/html");
  EXPECT_EQ(test_fixture::text(out, "encoding", 0), "utf-8");
  const auto metadata = *test_fixture::text(out, "metadata_json", 0);
  EXPECT_EQ(metadata,
            R"({"page":"dashboard","panels":["flagged_students","review_queue","recent_blocks","system_health","summary_cards"]})");
  // The length holds only for JSON without blanks: a space after each of the two colons and five
  // commas would make 120 bytes.
  EXPECT_EQ(metadata.size(), 113u);
}

// The quoted texts in the table are what gets hashed: "dashboard", then key and value of each row,
// joined without a separator. In the second case "zz" comes first in the input but last in the
// hashed text. The last case shows that a key with a null value still differs from an absent key,
// as its identifier is not that of the empty batch.
TEST(GuiDashboard, DocumentIdHashesEveryKeyInByteOrder) {
  const struct {
    Rows rows;
    std::string doc_id;
  } cases[] = {
      {{}, "80477305d1ba0a380eb5eba35878f17184c5cd5f96bf61887753f91b96f587f9"},
      // "dashboardactive_devices_count7zz1": keys sorted, settings or not.
      {{{"zz", "1"}, {"active_devices_count", "7"}},
       "bd18b2ff4f910c91bc7c5750c1a86ae4dc73cd247297af403503d290b5023eae"},
      // Only the later of two rows with one key: "dashboardtheme_color#0000ff".
      {{{"theme_color", "#ff0000"}, {"theme_color", "#0000ff"}},
       "93eb861bb1f644ed40a25ab589254ab7d0b2e7ac6b0abe7d89b1fdacaf1b0df3"},
      // A null value enters as the empty text: "dashboardtheme_color".
      {{{"theme_color", std::nullopt}}, "3ae50221256ea49c2f1119873f83ec5c203a119b23d4012d4e6843b3d69d5330"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_fixture::text(run(c.rows), "doc_id", 0), c.doc_id);
}

// The shared helper gets the function itself and a batch that it accepts, the same one that
// DocumentRow uses.
TEST(GuiDashboard, ColumnErrors) {
  test_fixture::expect_column_errors(gui_dashboard::process, test_fixture::key_values({{"test", "brindlewick"}}));
}

TEST(GuiDashboard, ThemeColourAtEightPlaces) {
  const std::string blue = page({{"theme_color", "#ff0000"}, {"theme_color", "#0000ff"}});
  // One of the eight places is the visible text "Theme: #0000ff", checked below. The earlier red
  // row must leave no trace, because the later row with the same key wins.
  EXPECT_EQ(count(blue, "#0000ff"), 8u);
  EXPECT_EQ(count(blue, "#ff0000"), 0u);
  EXPECT_EQ(count(blue, "#78ff78"), 1u);  // the sidebar heading keeps its own colour
  EXPECT_NE(blue.find("Theme: #0000ff</div>"), std::string::npos);

  // A present key with a null value is the empty colour, not the default.
  const std::string empty = page({{"theme_color", std::nullopt}});
  // The one match left is the sidebar heading's fixed colour. A fallback to the default would give
  // nine.
  EXPECT_EQ(count(empty, "#78ff78"), 1u);
  EXPECT_NE(empty.find(".topbar { background: white; padding: 15px; border-bottom: 3px solid ; display"),
            std::string::npos);
  EXPECT_NE(empty.find(".topbar h1 { margin: 0; color: ; }"), std::string::npos);
  EXPECT_NE(empty.find(" | Theme: </div>"), std::string::npos);

  // A colour that could leave the style rule falls back to the default at all eight places.
  const std::string injected = page({{"theme_color", "red;}</style><script>alert(1)</script>"}});
  // Nine is the eight theme places plus the sidebar heading, whose own colour is the same as the
  // default.
  EXPECT_EQ(count(injected, "#78ff78"), 9u);
  EXPECT_EQ(injected.find("alert(1)"), std::string::npos);
}

TEST(GuiDashboard, CardsShowTheirTextsWithRateColourAndAlertClass) {
  // Card values are texts and appear as they came: "1,234" keeps its comma, "+2" its sign, and an
  // empty value leaves the card empty. The rate and the alert count also choose a colour or class,
  // here red for 50.01 and alert-red for "+2".
  const std::string p = page({{"active_devices_count", "1,234"},
                              {"block_rate_today", "50.01"},
                              {"open_tickets_count", ""},
                              {"urgent_alerts_count", "+2"}});
  EXPECT_NE(p.find("<h3>Active Devices</h3><div class='value'>1,234</div>"), std::string::npos);
  EXPECT_NE(p.find("<h3>Block Rate Today</h3><div class='value' style='color: red;'>50.01</div>"), std::string::npos);
  EXPECT_NE(p.find("<h3>Open Tickets</h3><div class='value'></div>"), std::string::npos);
  EXPECT_NE(p.find("<h3>Urgent Alerts</h3><div class='value alert-red'>+2</div>"), std::string::npos);

  // The rate 20 falls on the other side of the red rule and is yellow. The alert text " 1" keeps
  // its leading blank and gets no alert class, so the class attribute ends in the blank behind
  // "value".
  const std::string q = page({{"block_rate_today", "20"}, {"urgent_alerts_count", " 1"}});
  EXPECT_NE(q.find("style='color: yellow;'>20</div>"), std::string::npos);
  EXPECT_NE(q.find("<div class='value '> 1</div>"), std::string::npos);
}

TEST(GuiDashboard, FlaggedStudentsSortedAndCutToTen) {
  std::string items = "[";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) items += ",";
    // Scores 0.01 .. 0.12 in a scrambled order.
    const int score = (i * 5) % 12 + 1;
    // The padding zero turns score 5 into 0.05; without it the item would read 0.5 and sort above
    // 0.12.
    items += R"({"device_id":"dev)" + std::to_string(score) + R"(","block_count":)" + std::to_string(score) +
             R"(,"risk_score":0.)" + (score < 10 ? "0" : "") + std::to_string(score) + "}";
  }
  items += "]";
  const std::string part = panel(page({{"flagged_students_json", items}}), "Flagged Students");
  std::string expected = "<table><tr><th>Device ID</th><th>Block Count</th><th>Risk Score</th></tr>";
  // From 12 down to 3 makes ten rows, so 0.02 and 0.01 are the two that the cut drops.
  for (int score = 12; score >= 3; --score) {
    const std::string s = std::to_string(score);
    expected += "<tr><td>dev" + s + "</td><td>" + s + "</td><td class='risk-low'>0." + (score < 10 ? "0" : "") +
                s + "</td></tr>";
  }
  expected += "</table>";
  EXPECT_EQ(part, expected);
}

TEST(GuiDashboard, FlaggedStudentsClassesTiesAndMissingScores) {
  const std::string part = panel(page({{"flagged_students_json", R"([
      {"device_id": "none", "block_count": 1},
      {"device_id": "tie1", "block_count": 2, "risk_score": 0.5},
      {"device_id": "high", "block_count": 3.0, "risk_score": 0.8},
      {"device_id": "tie2", "block_count": 4, "risk_score": 0.5},
      {"device_id": 7, "block_count": 5, "risk_score": 0.49}])"}}),
                                 "Flagged Students");
  // The rows check several rules at once. The classes change between 0.80 and 0.50 and between
  // 0.50 and 0.49, and the two ties keep their input order. A value of another JSON type is
  // replaced, not converted: the count 3.0 shows as 0 and the numeric device_id 7 as an empty
  // cell. A missing score counts as 0.00, which moves the first item to the end.
  EXPECT_EQ(part,
            "<table><tr><th>Device ID</th><th>Block Count</th><th>Risk Score</th></tr>"
            "<tr><td>high</td><td>0</td><td class='risk-high'>0.80</td></tr>"
            "<tr><td>tie1</td><td>2</td><td class='risk-med'>0.50</td></tr>"
            "<tr><td>tie2</td><td>4</td><td class='risk-med'>0.50</td></tr>"
            "<tr><td></td><td>5</td><td class='risk-low'>0.49</td></tr>"
            "<tr><td>none</td><td>1</td><td class='risk-low'>0.00</td></tr>"
            "</table>");
}

TEST(GuiDashboard, RecentBlocksFirstFifteenInInputOrder) {
  std::string items = "[";
  // Item 1 has the timestamp -5 and the others their own number, so a negative value has to reach
  // the page with its sign.
  for (int i = 1; i <= 20; ++i)
    items += std::string(i > 1 ? "," : "") + R"({"url":"u)" + std::to_string(i) + R"(","category":"c","timestamp":)" +
             std::to_string(i == 1 ? -5 : i) + "}";
  items += "]";
  const std::string part = panel(page({{"recent_blocks_json", items}}), "Recent Blocks");
  // The heading row uses th cells, so this counts data rows alone.
  EXPECT_EQ(count(part, "<tr><td>u"), 15u);
  EXPECT_NE(part.find("<tr><td>u1</td><td>c</td><td>-5</td></tr><tr><td>u2</td>"), std::string::npos);
  // The table end right behind row 15 shows that nothing follows the cut, such as a line for the
  // remaining five.
  EXPECT_NE(part.find("<tr><td>u15</td><td>c</td><td>15</td></tr></table>"), std::string::npos);
  EXPECT_EQ(part.find("u16"), std::string::npos);
}

TEST(GuiDashboard, OneItemPerListGetsHeadingRowAndTableEnd) {
  const std::string p = page({{"flagged_students_json", R"([{"device_id":"d","block_count":2,"risk_score":0.9}])"},
                              {"recent_blocks_json", R"([{"url":"http://a.com","category":"games","timestamp":7}])"},
                              {"review_queue_json", R"([{"url":"http://b.com/x","category":"news"}])"},
                              {"system_health_json", R"({"modules":{"classify-ml":{"healthy":true}}})"}});
  EXPECT_EQ(panel(p, "Recent Blocks"),
            "<table><tr><th>URL</th><th>Category</th><th>Timestamp</th></tr>"
            "<tr><td>http://a.com</td><td>games</td><td>7</td></tr></table>");
  // The URL is a double-quoted script string inside a single-quoted attribute, so the two kinds of
  // quotes in the expected text can't be swapped.
  EXPECT_EQ(panel(p, "Review Queue"),
            "<table><tr><th>URL</th><th>Category</th><th>Actions</th></tr>"
            "<tr><td>http://b.com/x</td><td>news</td><td>"
            "<button class='btn-check' onclick='approve(\"http://b.com/x\")'>\u2713 Check</button> "
            "<button class='btn-cross' onclick='deny(\"http://b.com/x\")'>\u2717 Cross</button></td></tr></table>");
  EXPECT_EQ(panel(p, "System Health"),
            "<table><tr><th>Module</th><th>Status</th></tr>"
            "<tr><td>classify-ml</td><td><span class='indicator green'></span>Healthy</td></tr></table>");
  // With an item in all four lists, the placeholder must be gone from the whole page.
  EXPECT_EQ(count(p, kNoData), 0u);
}

TEST(GuiDashboard, NoDataCases) {
  // Separates a value that can't be used from one that is merely empty. Broken JSON, text behind
  // the JSON value ("[1] 2"), a wrong outer type and a missing "modules" all give the placeholder,
  // as does an empty list of blocks. An empty "modules" object still gives a table with its
  // heading row. Modules come out sorted by name, and the text "yes" does not count as healthy.
  const struct {
    Rows rows;
    std::string heading;
    std::string part;
  } cases[] = {
      {{{"flagged_students_json", "{}"}}, "Flagged Students", kNoData},
      {{{"flagged_students_json", "not json"}}, "Flagged Students", kNoData},
      {{{"flagged_students_json", std::nullopt}}, "Flagged Students", kNoData},
      {{{"recent_blocks_json", "[]"}}, "Recent Blocks", kNoData},
      {{{"review_queue_json", "[1] 2"}}, "Review Queue", kNoData},
      {{{"system_health_json", R"({"modules":[{"module_id":"a","healthy":true}]})"}}, "System Health", kNoData},
      {{{"system_health_json", "{}"}}, "System Health", kNoData},
      {{{"system_health_json", R"({"modules":{}})"}}, "System Health", "<table><tr><th>Module</th><th>Status</th></tr></table>"},
      {{{"system_health_json", R"({"modules":{"b":{"healthy":true},"a":{"healthy":"yes"}}})"}}, "System Health",
       "<table><tr><th>Module</th><th>Status</th></tr>"
       "<tr><td>a</td><td><span class='indicator red'></span>Unhealthy</td></tr>"
       "<tr><td>b</td><td><span class='indicator green'></span>Healthy</td></tr></table>"},
  };
  for (const auto& c : cases) EXPECT_EQ(panel(page(c.rows), c.heading), c.part) << c.heading;
}

TEST(GuiDashboard, InsertedMarkupStaysText) {
  // The alert numbers differ from setting to setting, so a failing search shows which value got
  // through: 1 and 2 are cards, 3 the recent blocks, 4 the review queue, 5 the system health.
  const std::string p = page({
      {"active_devices_count", "<script>alert(1)</script>"},
      {"block_rate_today", "<img src=x onerror=alert(2)>"},
      {"flagged_students_json", R"([{"device_id":"<b>dev</b>","block_count":1,"risk_score":0.1}])"},
      {"recent_blocks_json", R"([{"url":"http://a.com/?a=1&b=2","category":"\"><svg onload=alert(3)>"}])"},
      {"review_queue_json", R"([{"url":"x')\"); alert(4); (\"<","category":"c"}])"},
      {"system_health_json", R"({"modules":{"<i onmouseover=alert(5)>":{"healthy":true}}})"},
  });
  // The page has a script element of its own, so the search has to include the start of the
  // inserted call.
  EXPECT_EQ(p.find("<script>alert"), std::string::npos);
  EXPECT_EQ(p.find("<img"), std::string::npos);
  EXPECT_EQ(p.find("<b>"), std::string::npos);
  EXPECT_EQ(p.find("<svg"), std::string::npos);
  EXPECT_EQ(p.find("<i "), std::string::npos);
  EXPECT_NE(p.find("<div class='value'>&lt;script&gt;alert(1)&lt;/script&gt;</div>"), std::string::npos);
  EXPECT_NE(p.find("<tr><td>&lt;b&gt;dev&lt;/b&gt;</td>"), std::string::npos);
  EXPECT_NE(p.find("<tr><td>http://a.com/?a=1&amp;b=2</td><td>&quot;&gt;&lt;svg onload=alert(3)&gt;</td>"),
            std::string::npos);
  // In the buttons the URL is a script string first, then attribute text: the quote
  // cannot end the string and the apostrophe cannot end the attribute.
  EXPECT_NE(p.find("<tr><td>x&#39;)&quot;); alert(4); (&quot;&lt;</td><td>c</td><td>"
                   "<button class='btn-check' onclick='approve(\"x&#39;)\\&quot;); alert(4); (\\&quot;&lt;\")'>"),
            std::string::npos);
  EXPECT_NE(p.find("onclick='deny(\"x&#39;)\\&quot;); alert(4); (\\&quot;&lt;\")'>"), std::string::npos);
  // The page's own fixed script and handlers are unchanged.
  EXPECT_EQ(count(p, "<script>"), 1u);
}

}  // namespace

}  // namespace brindlewick
