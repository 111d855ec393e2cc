/*
 * Checks the settings readers with tables of inputs and expected results, mostly at boundaries and
 * on input that has to fall back. The loops use EXPECT and print the input or index, so one
 * failing row is identified and the rest still run.
 */
#include "gui-dashboard/dashboard_settings.h"

#include <gtest/gtest.h>

namespace brindlewick {

namespace {

using namespace gui_dashboard;

// The limits are strict: 50 and 20 are both yellow, 50.01 is red and 19.99 is green. A readable
// "nan" is red, while unreadable text counts as 0 and is green. "1e400" overflows to infinity and
// turns red; "1e-400" underflows towards 0 and stays green. ".5e2" is exactly 50, and "+." has no
// digits at all.
TEST(DashboardSettings, RateColour) {
  const struct {
    std::string rate;
    std::string_view colour;
  } cases[] = {
      {"50", "yellow"},   {"50.01", "red"},   {"20", "yellow"},  {"19.99", "green"}, {"-5", "green"},
      {"abc", "green"},   {"", "green"},      {"NaN", "red"},    {"nan", "red"},     {"-nan", "red"},
      {"inf", "red"},     {"Infinity", "red"}, {"-inf", "green"}, {"1e2", "red"},     {"+60", "red"},
      {"1e400", "red"},   {"1e-400", "green"}, {"0.0", "green"},  {"35", "yellow"},   {".5e2", "yellow"},
      {"60.", "red"},     {"+.", "green"},    {"1e", "green"},   {"1e+", "green"},   {"5E+1", "yellow"},
      // No white space anywhere, and nothing after the number.
      {" 60", "green"},   {"60 ", "green"},   {"60%", "green"},  {"0x40", "green"},  {"infx", "green"},
      {"++60", "green"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_colour(c.rate), c.colour) << "rate '" << c.rate << "'";
}

// A plus sign and leading zeros are accepted. 2147483647 is the largest count that can be read;
// one more is treated as unreadable and gives "", not as a large count.
TEST(DashboardSettings, AlertClass) {
  const struct {
    std::string count;
    std::string_view cls;
  } cases[] = {
      {"1", "alert-red"},  {"+2", "alert-red"}, {"007", "alert-red"}, {"2147483647", "alert-red"},
      {"0", ""},           {"-3", ""},          {"1.5", ""},          {" 1", ""},
      {"1 ", ""},          {"2147483648", ""},  {"-2147483648", ""},  {"99999999999999999999", ""},
      {"", ""},            {"+", ""},           {"-", ""},            {"+-1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(alert_class(c.count), c.cls) << "count '" << c.count << "'";
}

// Refused themes come back as the default, but the empty text is accepted and returned unchanged.
// "#78ff7" fails for having five digits, "(1)" for having no name before the bracket, and the
// nested brackets because arguments may not contain any. In the last row the literal is split
// before "d", since the hex escape would otherwise take that letter as another digit.
TEST(DashboardSettings, ThemeColourMustBePlainCss) {
  const struct {
    std::string theme;
    std::string_view used;
  } cases[] = {
      {"#78ff78", "#78ff78"},
      {"", ""},
      {"rebeccapurple", "rebeccapurple"},
      {"rgba(10, 20, 30, 0.5)", "rgba(10, 20, 30, 0.5)"},
      {"hsl(120, 100%, 50%)", "hsl(120, 100%, 50%)"},
      {"rgb(0 0 0 / 50%)", "rgb(0 0 0 / 50%)"},
      {"#ABC", "#ABC"},
      {"#78ff7880", "#78ff7880"},
      {"#78ff7", "#78ff78"},
      {"#ggg", "#78ff78"},
      {"red ", "#78ff78"},
      {"rgb(1,2,3", "#78ff78"},
      {"rgb(1,(2),3)", "#78ff78"},
      {"(1)", "#78ff78"},
      {"red)", "#78ff78"},
      // Anything that could end a declaration, a rule, the style element or the footer.
      {"red; background: url(x)", "#78ff78"},
      {"red}</style><script>alert(1)</script>", "#78ff78"},
      {"red\"", "#78ff78"},
      {"red'", "#78ff78"},
      {"red/*", "#78ff78"},
      {"red\\", "#78ff78"},
      {"red\n", "#78ff78"},
      {"r\xc3\xa9" "d", "#78ff78"},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_or_default(c.theme), c.used) << c.theme;
}

TEST(DashboardSettings, RiskClassAndScoreText) {
  const struct {
    double score;
    std::string_view cls;
    std::string text;
  } cases[] = {
      {0.8, "risk-high", "0.80"},  {0.5, "risk-med", "0.50"},  {0.49, "risk-low", "0.49"},
      {0.0, "risk-low", "0.00"},   {1.0, "risk-high", "1.00"}, {0.79999, "risk-med", "0.80"},
      // Rounded from the exact binary value, an exact tie to the even digit.
      {0.125, "risk-low", "0.12"}, {0.375, "risk-low", "0.38"}, {0.005, "risk-low", "0.01"},
      {2.675, "risk-high", "2.67"}, {-0.5, "risk-low", "-0.50"}, {1e20, "risk-high", "100000000000000000000.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(risk_class(c.score), c.cls) << c.score;
    EXPECT_EQ(two_decimals(c.score), c.text) << c.score;
  }
}

// A member of the wrong kind falls back on its own and the row is kept. 3.0 and 1e2 are not JSON
// integers, so their counts become 0, as does 9223372036854775808, one past the signed maximum.
// The score "0.95" is text and sorts as 0. The string and the null at the end become blank rows.
TEST(DashboardSettings, FlaggedMembersByKind) {
  const auto rows = read_flagged(
      R"([{"device_id": "a", "block_count": 3.0, "risk_score": 0.9},
          {"device_id": 5, "block_count": 9223372036854775808, "risk_score": "0.95"},
          {"device_id": "c", "block_count": "3", "risk_score": 1},
          {"device_id": "d", "block_count": 9223372036854775807, "risk_score": 0.7},
          {"device_id": "e", "block_count": -4, "risk_score": 1e-1},
          {"device_id": "f", "block_count": 1e2},
          "not an object", null])");
  // Must stop the test on a mismatch, because the loop below uses the row index on the eight
  // expected entries.
  ASSERT_EQ(rows.size(), 8u);
  const struct {
    std::string device;
    int64_t count;
    double score;
  } expected[] = {
      {"c", 0, 1.0}, {"a", 0, 0.9}, {"d", 9223372036854775807, 0.7}, {"e", -4, 0.1},
      // Equal scores of 0 keep their input order.
      {"", 0, 0.0},  {"f", 0, 0.0}, {"", 0, 0.0},  {"", 0, 0.0},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].device_id, expected[i].device);
    EXPECT_EQ(rows[i].block_count, expected[i].count);
    EXPECT_EQ(rows[i].risk_score, expected[i].score);
  }
}

// "null", "5" and the quoted "[]" are valid JSON but not arrays; "[] x" starts with an array but
// has text after it.
TEST(DashboardSettings, ListsThatAreNotOneArrayAreEmpty) {
  // A byte-order mark in front is not JSON either.
  for (const char* text : {"{}", "x", "[] x", "[", "null", "5", "\"[]\"", "", "\xEF\xBB\xBF[{\"url\":\"u\"}]"}) {
    EXPECT_TRUE(read_flagged(text).empty()) << text;
    EXPECT_TRUE(read_recent_blocks(text).empty()) << text;
    EXPECT_TRUE(read_review_queue(text).empty()) << text;
  }
  EXPECT_EQ(read_review_queue(" \n[{\"url\":\"u\"}]\t ").size(), 1u);
}

// Only a boolean true inside an object counts as healthy, so "yes", a bare true and an empty
// object all give false. "B" comes before "a" because upper-case letters have lower byte values.
TEST(DashboardSettings, HealthRows) {
  const auto rows = read_health(R"({"modules": {"b": {"healthy": true}, "a": {"healthy": "yes"},
                                               "c": true, "B": {"healthy": false}, "d": {}}})");
  // Stops here on nullopt, since the next lines dereference the result.
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : *rows) got.emplace_back(r.module, r.healthy);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"B", false}, {"a", false}, {"b", true}, {"c", false}, {"d", false}}));

  // An empty "modules" object is a present list with no rows, unlike the inputs below, which give
  // nullopt.
  EXPECT_TRUE(read_health(R"({"modules": {}})")->empty());
  for (const char* none : {"{}", R"({"modules": []})", R"({"modules": null})", "[]", "x", R"({"modules": {}} x)",
                           "\xEF\xBB\xBF{\"modules\": {}}"})
    EXPECT_FALSE(read_health(none)) << none;
}

}  // namespace

}  // namespace brindlewick
