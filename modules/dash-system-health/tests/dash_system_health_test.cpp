/*
 * Checks the health summary in two ways: as exact text, and by parsing the JSON with
 * nlohmann::json. The readings helper builds an input batch and summary runs process on it and
 * returns the key/value rows. Further tests cover the declared output columns and the column
 * errors.
 */
#include "dash-system-health/dash_system_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::KvRows;

// An unrelated column holding the same identifiers stands first, so the module has to find its
// columns by name. The health field is declared nullable, because some cases put nulls in it.
record_batch::RecordBatch readings(const std::vector<std::optional<std::string>>& ids,
                         const std::vector<std::optional<bool>>& healthy) {
  record_batch::BooleanBuilder flags;
  for (const auto& h : healthy) flags.append(h);
  return test_fixture::batch({test_fixture::utf8("checked", ids), test_fixture::utf8("module_id", ids),
                         {{"healthy", record_batch::DataType::Boolean, true}, flags.finish()}});
}

// EXPECT_TRUE is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns rows. On an error the rows come back empty and the caller's comparison
// fails as well.
KvRows summary(const std::vector<std::optional<std::string>>& ids, const std::vector<std::optional<bool>>& healthy) {
  auto out = dash_system_health::process(readings(ids, healthy));
  EXPECT_TRUE(out);
  return out ? test_fixture::kv_rows(*out) : KvRows{};
}

TEST(DashSystemHealth, Summaries) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> ids;
    std::vector<std::optional<bool>> healthy;
    const char* verdict;
    const char* details;
  };
  // The details are compared character by character, so key order and the lack of spaces count.
  // The expected texts are raw literals, the identifiers ordinary ones: the three characters a"b
  // must come out as the four characters a\"b.
  const std::vector<Case> cases = {
      {"no rows", {}, {}, "true", R"({"modules":[]})"},
      {"one healthy", {"db"}, {true}, "true", R"({"modules":[{"module_id":"db","healthy":true}]})"},
      {"one unhealthy of two",
       {"db", "cache"},
       {true, false},
       "false",
       R"({"modules":[{"module_id":"db","healthy":true},{"module_id":"cache","healthy":false}]})"},
      {"duplicates stay in place",
       {"a", "b", "a"},
       {true, true, true},
       "true",
       R"({"modules":[{"module_id":"a","healthy":true},{"module_id":"b","healthy":true},{"module_id":"a","healthy":true}]})"},
      {"null cells read as empty text and false",
       {std::nullopt},
       {std::nullopt},
       "false",
       R"({"modules":[{"module_id":"","healthy":false}]})"},
      {"identifiers are escaped as JSON strings",
       {"a\"b", "c\\d", "e\nf"},
       {true, true, true},
       "true",
       R"({"modules":[{"module_id":"a\"b","healthy":true},{"module_id":"c\\d","healthy":true},{"module_id":"e\nf","healthy":true}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.ids, c.healthy), (KvRows{{"overall_healthy", c.verdict}, {"details", c.details}})) << c.name;
  }
}

TEST(DashSystemHealth, DetailsAlwaysParse) {
  // The explicit length 5 keeps the NUL and the x after it; built from the bare literal, the
  // string would end after "nul". JSON allows neither a NUL nor the control character \x01
  // unescaped inside a string.
  const auto rows = summary({"q\"uote", "back\\slash", std::string("nul\0x", 5), "\x01"}, {true, false, true, true});
  // The second row is the details text. parse throws on malformed JSON, which fails the test, and
  // the comparisons below then show that escaping lost nothing.
  const auto details = nlohmann::json::parse(*rows[1].second);
  ASSERT_EQ(details["modules"].size(), 4u);
  EXPECT_EQ(details["modules"][0]["module_id"], "q\"uote");
  EXPECT_EQ(details["modules"][2]["module_id"], std::string("nul\0x", 5));
  EXPECT_EQ(details["modules"][1]["healthy"], false);
}

TEST(DashSystemHealth, OutputDeclaresBothColumnsNotNull) {
  // An empty input shows that the not-null declaration does not depend on the values present.
  auto out = dash_system_health::process(readings({}, {}));
  ASSERT_TRUE(out);
  EXPECT_EQ(test_fixture::field_names(*out), (std::vector<std::string>{"key", "value"}));
  for (const auto& f : out->schema().fields) EXPECT_FALSE(f.nullable) << f.name;
}

TEST(DashSystemHealth, ColumnErrors) {
  record_batch::BooleanBuilder flags;
  flags.append(true);
  test_fixture::expect_column_errors(dash_system_health::process,
                                test_fixture::batch({test_fixture::utf8("module_id", {"db"}),
                                                {{"healthy", record_batch::DataType::Boolean, false}, flags.finish()}}));
  // The module name's key is a cell here, not a column, so the lookup of module_id fails first.
  auto kv = dash_system_health::process(test_fixture::key_values({{"module_id", "db"}}));
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().text, "no module_id");
}

}  // namespace

}  // namespace brindlewick
