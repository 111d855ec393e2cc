/*
 * Builds batches of filter decisions, runs them through gui_traffic_monitor::process and checks
 * the page, the JSON summary and the identifier. A test lists Row values, decisions() turns them
 * into columns, and run() returns the single result row as an Out. Most checks look for a piece of
 * markup or JSON, while the empty and the sample page are compared whole with golden files.
 * Expected figures are small enough to work out by hand from the rows, so a change to counting,
 * ranking or cutting shows up as a changed number.
 */
#include "gui-traffic-monitor/gui_traffic_monitor.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "gui-traffic-monitor/traffic_page.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using Text = std::optional<std::string>;

// An unset category or tier becomes a null in the batch, which is not the same as an empty text.
// The other fields are never null here.
struct Row {
  std::string request_id, url, decision;
  Text category, tier;
  uint64_t timestamp_ns = 0;
};

record_batch::RecordBatch decisions(const std::vector<Row>& rows) {
  std::vector<Text> ids, urls, verdicts, categories, tiers, reasons;
  std::vector<uint64_t> ts;
  for (const auto& r : rows) {
    ids.push_back(r.request_id);
    urls.push_back(r.url);
    verdicts.push_back(r.decision);
    categories.push_back(r.category);
    tiers.push_back(r.tier);
    // process does not ask for this column, so each test also shows that an extra column does no
    // harm.
    reasons.push_back("ignored");
    ts.push_back(r.timestamp_ns);
  }
  // Columns are found by name: a BlockDecision-like batch in another column order.
  return test_fixture::batch({test_fixture::utf8("reason", reasons), test_fixture::uint64("timestamp_ns", ts),
                         test_fixture::utf8("tier", tiers), test_fixture::utf8("request_id", ids), test_fixture::utf8("url", urls),
                         test_fixture::utf8("category", categories), test_fixture::utf8("decision", verdicts)});
}

struct Out {
  std::string doc_id, content, format, encoding, metadata;
};

// The five texts are copied out of the batch, so an Out stays valid after the batch is gone.
Out run(const std::vector<Row>& rows) {
  auto out = gui_traffic_monitor::process(decisions(rows));
  EXPECT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->num_rows(), 1u);
  return {*test_fixture::text(*out, "doc_id", 0), *test_fixture::text(*out, "content", 0), *test_fixture::text(*out, "format", 0),
          *test_fixture::text(*out, "encoding", 0), *test_fixture::text(*out, "metadata_json", 0)};
}

// Reads the bytes as stored, with no change to line ends. A file that can't be opened gives an
// empty text, and the comparison with the page then fails.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Matches don't overlap, and the part must not be empty, or the search would stay at one position.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// n rows "r1".."rn" with timestamps 1..n; the first `blocked` are blocks.
std::vector<Row> rows_with_blocks(size_t n, size_t blocked) {
  // For example, rows_with_blocks(3, 2) gives r1 and r2 as blocks and r3 as allow, with the
  // domains d1.com to d3.com. The latest timestamp equals n, which the identifier tests rely on.
  std::vector<Row> rows;
  for (size_t i = 1; i <= n; ++i)
    rows.push_back({"r" + std::to_string(i), "http://d" + std::to_string(i) + ".com/", i <= blocked ? "block" : "allow",
                    std::nullopt, std::nullopt, i});
  return rows;
}

TEST(GuiTrafficMonitor, NoRows) {
  const Out out = run({});
  EXPECT_EQ(out.content, golden("no_traffic_page.html"));
  // Empty lists and the empty tier object are still written, and the rate is 0.0 because no rows
  // are handled apart from the division.
  EXPECT_EQ(out.metadata,
            R"({"total_requests":0,"blocked":0,"allowed":0,"block_rate_pct":0.0,"top_categories":[],"top_domains":[],"tier_distribution":{}})");
  // "traffic_monitor000"
  EXPECT_EQ(out.doc_id, "28b66f6d78cec6d413549bde5adb0783d1a81e8a5ef15974e91d3ca253b63393");
  EXPECT_EQ(out.format, "text/html");
  EXPECT_EQ(out.encoding, "utf-8");
}

TEST(GuiTrafficMonitor, SamplePageAndSummary) {
  // Four of the six rows are blocks, which gives the rate 66.66666666666666; r5 says "Block" and
  // counts only in the total. The latest timestamp, 300, belongs to the second row, so taking the
  // last row's time would change the identifier. The rows r1 and r3 share a domain once the port
  // is cut off, while "Casino.example" in r6 stays apart because of its capital letter.
  const Out out = run({
      {"r1", "http://casino.example/spin", "block", "gambling", "keyword", 100},
      {"r2", "https://news.example/a", "allow", std::nullopt, std::nullopt, 300},
      {"r3", "http://casino.example:8080/x", "block", "gambling", "llm", 200},
      {"r4", "games.example/play", "block", "games", "keyword", 50},
      {"r5", "http://school.example", "Block", "news", std::nullopt, 10},
      {"r6", "ftp://Casino.example", "block", std::nullopt, "ml", 250},
  });
  EXPECT_EQ(out.content, golden("sample_page.html"));
  EXPECT_EQ(out.metadata, golden("sample_summary.json"));
  // "traffic_monitor6" + "66.66666666666666" + "300"
  EXPECT_EQ(out.doc_id, "e32817963a4d2c13cf66b1ea0a72bec5bd9994ed8aafd181c44d13ed31861e7e");
}

TEST(GuiTrafficMonitor, BlockRateTextsAndIdentifier) {
  // The text endings behind the rows are total, rate and latest timestamp written together: 16,
  // 6.25 and 16 make "166.2516". The same rate of 6.25 shows as 6.2 on the card, since it lies
  // midway between 6.2 and 6.3 and the even digit wins.
  const struct {
    size_t rows, blocked;
    std::string card, doc_id;
  } cases[] = {
      // The card rounds ties to even; the identifier takes the shortest float text.
      {16, 1, "6.2", "f4075761348489947d6f4dca6744a495202772cf83287849fe4c3c3d61e7f889"},  // ...166.2516
      {3, 2, "66.7", "a38ada99e21be7b67d7d4ff32685da9f51a7694890b133428c0cff4b6ff35c1e"},  // ...366.666666666666663
      {3, 1, "33.3", "81a6ea27d1d2851d7f52d0376c7eae6dcded59eaa8a98428237d561dda69ff22"},  // ...333.333333333333333
  };
  for (const auto& c : cases) {
    const Out out = run(rows_with_blocks(c.rows, c.blocked));
    EXPECT_TRUE(has(out.content, "<h2>Block Rate</h2><div class=\"value\">" + c.card + "%</div>")) << c.card;
    // The closing comma matters: without it "6.2" would also be found in an unrounded 6.25.
    EXPECT_TRUE(has(out.metadata, "\"block_rate_pct\":" + c.card + ",")) << c.card;
    EXPECT_EQ(out.doc_id, c.doc_id) << c.card;
  }
}

TEST(GuiTrafficMonitor, AllAllowWithoutTiers) {
  const Out out = run(rows_with_blocks(2, 0));
  EXPECT_TRUE(has(out.content, "<h2>Blocked</h2><div class=\"value\">0</div>"));
  EXPECT_TRUE(has(out.content, "<div class=\"value\">0.0%</div>"));
  // With no blocks and no tiers these three sections are left out with their headings, not shown
  // empty.
  for (const char* absent : {"Category Breakdown", "Top Blocked Domains", "Tier Distribution"})
    EXPECT_FALSE(has(out.content, absent)) << absent;
  EXPECT_TRUE(has(out.content, "<h2>Recent Decisions</h2>"));
  EXPECT_EQ(count(out.content, "<td class=\"allow\">allow</td>"), 2u);
}

TEST(GuiTrafficMonitor, DecisionsCountExactly) {
  const Out out = run({{"a", "http://x.com", "Block", "gambling", std::nullopt, 1},
                       {"b", "http://y.com", "block", std::nullopt, std::nullopt, 2},
                       {"c", "http://z.com", "", "news", std::nullopt, 3}});
  // The rate is one block in three rows, 33.3, even though blocked and allowed add up to just one.
  EXPECT_TRUE(has(out.metadata, R"({"total_requests":3,"blocked":1,"allowed":0,"block_rate_pct":33.3,)"));
  // The null-category block counts for its domain, not for a category; "Block" for neither.
  EXPECT_TRUE(has(out.metadata, R"("top_categories":[],"top_domains":[{"domain":"y.com","count":1}])"));
  // In the table, "Block" and the empty decision are styled with the class "allow", although the
  // summary counts neither as allowed.
  EXPECT_TRUE(has(out.content, "<td class=\"allow\">Block</td>"));
  EXPECT_TRUE(has(out.content, "<td class=\"allow\"></td>"));
}

TEST(GuiTrafficMonitor, CategoryBarsRankAndCut) {
  std::vector<Row> rows;
  // Six categories with counts 6..1, plus "drugs" tying "gambling" at 3.
  const std::vector<std::pair<std::string, int>> counts = {
      {"zeta", 6}, {"pornography", 5}, {"Gambling", 4}, {"gambling", 3}, {"drugs", 3}, {"news", 2}, {"aaa", 1}};
  for (const auto& [category, n] : counts)
    for (int i = 0; i < n; ++i) rows.push_back({"r", "http://x.com", "block", category, std::nullopt, 0});
  const Out out = run(rows);
  EXPECT_TRUE(has(out.content,
                  "<h2>Category Breakdown</h2><div class=\"bar-chart\">"
                  "<div class=\"bar-row\"><div class=\"bar-label\">zeta</div><div class=\"bar\" style=\"width:100%\"></div>"
                  "<span style=\"margin-left:10px\">6</span></div>"
                  "<div class=\"bar-row\"><div class=\"bar-label\">pornography</div><div class=\"bar bar-red\" style=\"width:83%\"></div>"
                  "<span style=\"margin-left:10px\">5</span></div>"
                  "<div class=\"bar-row\"><div class=\"bar-label\">Gambling</div><div class=\"bar\" style=\"width:66%\"></div>"
                  "<span style=\"margin-left:10px\">4</span></div>"
                  "<div class=\"bar-row\"><div class=\"bar-label\">drugs</div><div class=\"bar\" style=\"width:50%\"></div>"
                  "<span style=\"margin-left:10px\">3</span></div>"
                  "<div class=\"bar-row\"><div class=\"bar-label\">gambling</div><div class=\"bar bar-red\" style=\"width:50%\"></div>"
                  "<span style=\"margin-left:10px\">3</span></div></div>"));
  EXPECT_TRUE(has(out.metadata,
                  R"("top_categories":[{"category":"zeta","count":6},{"category":"pornography","count":5},)"
                  R"({"category":"Gambling","count":4},{"category":"drugs","count":3},{"category":"gambling","count":3}],)"));
  // The cut categories are in neither the bars nor the summary (only in the recent rows).
  EXPECT_EQ(count(out.content, "<div class=\"bar-label\">"), 5u);
  for (const char* dropped : {"news", "aaa"}) {
    EXPECT_FALSE(has(out.content, std::string("bar-label\">") + dropped)) << dropped;
    EXPECT_FALSE(has(out.metadata, dropped)) << dropped;
  }
}

TEST(GuiTrafficMonitor, BarWidthsUseIntegerDivision) {
  std::vector<Row> rows;
  // With a top count of 3, two blocks give 200 / 3, which is cut to 66; rounding would give 67.
  // Multiplying has to come before dividing, or 2 / 3 would already be 0.
  for (const auto& [category, n] : std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}, {"c", 1}})
    for (int i = 0; i < n; ++i) rows.push_back({"r", "u", "block", category, std::nullopt, 0});
  const Out out = run(rows);
  EXPECT_TRUE(has(out.content, "width:100%"));
  EXPECT_TRUE(has(out.content, "width:66%"));
  EXPECT_TRUE(has(out.content, "width:33%"));
}

TEST(GuiTrafficMonitor, DomainsOfUrls) {
  // The expected domains follow from two steps: drop what stands up to the last "://", then cut at
  // the first slash or colon. So a URL inside a query wins over the outer one, "user:pw@h/x" ends
  // at its first colon, and the bracketed address leaves just "[". A question mark does not cut,
  // which keeps "h.com?q=1" whole.
  const struct {
    std::string url, domain;
  } cases[] = {
      {"http://a.com/r?u=https://b.com:8/x", "b.com"},
      {"user:pw@h/x", "user"},
      {"", ""},
      {"A.com", "A.com"},
      {"https://[::1]:8080/", "["},
      {"https://h.com?q=1", "h.com?q=1"},
      {"://x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui_traffic_monitor::url_domain(c.url), c.domain) << c.url;

  // Letter case is kept, so these count apart; the empty domain counts like any text.
  const Out out = run({{"1", "http://A.com", "block", std::nullopt, std::nullopt, 0},
                       {"2", "http://a.com", "block", std::nullopt, std::nullopt, 0},
                       {"3", "", "block", std::nullopt, std::nullopt, 0},
                       {"4", "https://", "block", std::nullopt, std::nullopt, 0}});
  EXPECT_TRUE(has(out.metadata,
                  R"("top_domains":[{"domain":"","count":2},{"domain":"A.com","count":1},{"domain":"a.com","count":1}])"));
}

TEST(GuiTrafficMonitor, TopTenDomains) {
  std::vector<Row> rows;
  // Domain dN gets N + 1 blocks, so d11 has 12 and d0 has 1. The ten largest are d11 down to d2,
  // and d1 and d0 are dropped.
  for (int d = 0; d < 12; ++d)
    for (int i = 0; i <= d; ++i)
      rows.push_back({"r", "http://d" + std::to_string(d) + ".com/", "block", std::nullopt, std::nullopt, 0});
  const Out out = run(rows);
  // The recent rows start with the request id "r", so this prefix matches just the domain table.
  EXPECT_EQ(count(out.content, "<tr><td>d"), 10u);
  EXPECT_TRUE(has(out.content, "<tr><td>d11.com</td><td>12</td></tr><tr><td>d10.com</td><td>11</td></tr>"));
  EXPECT_TRUE(has(out.content, "<tr><td>d2.com</td><td>3</td></tr></table>"));
  // The search can't hit "d11.com" by accident, as a second 1 stands there before the dot.
  EXPECT_FALSE(has(out.metadata, "d1.com"));
}

TEST(GuiTrafficMonitor, TierPie) {
  std::vector<Row> two;
  // Three of four rows give the first tier 270 of 360 degrees. All four rows are allowed ones, so
  // tiers are counted whatever the decision is.
  for (int i = 0; i < 3; ++i) two.push_back({"r", "u", "allow", std::nullopt, "a", 0});
  two.push_back({"r", "u", "allow", std::nullopt, "b", 0});
  EXPECT_TRUE(has(run(two).content, "conic-gradient(#78ff78 0deg 270deg, #ff4444 270deg 360deg)"));

  std::vector<Row> seven;
  // Seven equal tiers are more than the five colours, so the list has to start over. Each slice
  // begins where the one before it ended, and the last ends at 360 exactly. The angles are
  // compared with all their digits, so adding up in another order could change the text.
  for (const char* tier : {"t1", "t2", "t3", "t4", "t5", "t6", "t7"})
    seven.push_back({"r", "u", "block", std::nullopt, tier, 0});
  const Out out = run(seven);
  // Each angle is (1/7)*360; the sixth stop takes the first colour again.
  EXPECT_TRUE(has(out.content,
                  "conic-gradient(#78ff78 0deg 51.42857142857142deg, #ff4444 51.42857142857142deg 102.85714285714285deg, "
                  "#ffaa00 102.85714285714285deg 154.28571428571428deg, #44aaff 154.28571428571428deg 205.7142857142857deg, "
                  "#ff44ff 205.7142857142857deg 257.1428571428571deg, #78ff78 257.1428571428571deg 308.57142857142856deg, "
                  "#ff4444 308.57142857142856deg 360deg)"));
  EXPECT_TRUE(has(out.content, "<ul><li>t1: 1</li><li>t2: 1</li>"));
  EXPECT_TRUE(has(out.metadata, R"("tier_distribution":{"t1":1,"t2":1,"t3":1,"t4":1,"t5":1,"t6":1,"t7":1}})"));
}

TEST(GuiTrafficMonitor, RecentRowsAreTheLastTwenty) {
  // Of 25 rows the first five are skipped, so the table runs from r6 to r25 in input order. The
  // rows have neither category nor tier, and both cells show a dash.
  const Out many = run(rows_with_blocks(25, 0));
  EXPECT_EQ(count(many.content, "<tr><td>r"), 20u);
  EXPECT_FALSE(has(many.content, "<tr><td>r5</td>"));
  EXPECT_TRUE(has(many.content,
                  "</tr><tr><td>r6</td><td>http://d6.com/</td><td class=\"allow\">allow</td><td>-</td><td>-</td></tr>"));
  EXPECT_TRUE(has(many.content, "<tr><td>r25</td><td>http://d25.com/</td><td class=\"allow\">allow</td><td>-</td><td>-</td></tr></table>"));
  // At exactly twenty rows nothing is cut.
  EXPECT_EQ(count(run(rows_with_blocks(20, 0)).content, "<tr><td>r"), 20u);
}

TEST(GuiTrafficMonitor, InsertedMarkupStaysTextAndSummaryStaysJson) {
  // One row puts markup into each text that the page shows apart from the decision. The category
  // also carries a quote and a backslash, the two characters that the JSON summary must escape.
  const Out out = run({{"<script>alert(1)</script>", "http://<img src=x onerror=alert(2)>/", "block",
                        "a\"b\\c</div>", "t'<b>", 1}});
  // Unlike on the dashboard page, no script element is expected here at all, so the plain tag can
  // be searched for.
  for (const char* raw : {"<script>", "<img", "<b>"}) EXPECT_FALSE(has(out.content, raw)) << raw;
  EXPECT_TRUE(has(out.content, "<tr><td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"
                               "<td>http://&lt;img src=x onerror=alert(2)&gt;/</td><td class=\"block\">block</td>"
                               "<td>a&quot;b\\c&lt;/div&gt;</td><td>t&#39;&lt;b&gt;</td></tr>"));
  EXPECT_TRUE(has(out.content, "<div class=\"bar-label\">a&quot;b\\c&lt;/div&gt;</div>"));
  EXPECT_TRUE(has(out.content, "<li>t&#39;&lt;b&gt;: 1</li>"));
  // The domain is what stands between "://" and the next slash, so the whole img tag becomes the
  // domain and has to be escaped in this table as well.
  EXPECT_TRUE(has(out.content, "<tr><th>Domain</th><th>Count</th></tr>"
                               "<tr><td>&lt;img src=x onerror=alert(2)&gt;</td><td>1</td></tr></table>"));
  // The summary is JSON, not HTML: the quote and the backslash get a backslash in front, while the
  // angle brackets, the slash and the apostrophe stay as they are.
  EXPECT_EQ(out.metadata,
            R"({"total_requests":1,"blocked":1,"allowed":0,"block_rate_pct":100.0,)"
            R"("top_categories":[{"category":"a\"b\\c</div>","count":1}],)"
            R"("top_domains":[{"domain":"<img src=x onerror=alert(2)>","count":1}],"tier_distribution":{"t'<b>":1}})");
}

TEST(GuiTrafficMonitor, ColumnErrors) {
  // A null category and a null tier are part of the valid batch, so the helper starts from input
  // that process accepts.
  auto valid = test_fixture::batch({test_fixture::utf8("request_id", {"r"}), test_fixture::utf8("url", {"u"}),
                               test_fixture::utf8("decision", {"block"}), test_fixture::utf8("category", {std::nullopt}),
                               test_fixture::utf8("tier", {std::nullopt}), test_fixture::uint64("timestamp_ns", {1})});
  test_fixture::expect_column_errors(gui_traffic_monitor::process, valid);
  // What GET /traffic hands the module.
  auto kv = gui_traffic_monitor::process(test_fixture::key_values({{"test", "brindlewick"}}));
  // Ends the test on an unexpected success, since there would be no error to read in the next
  // step.
  ASSERT_FALSE(kv.ok());
  EXPECT_EQ(kv.error().display(), "Compute error: no request_id");
}

}  // namespace

}  // namespace brindlewick
