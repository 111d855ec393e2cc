// Tests of the self-healing family: HealthReading batches from a table of readings, the
// HealAction rows read back, a verdict-table runner, and the checks that every member
// shares (column errors, zero rows, healthy and unusable readings).
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "record_batch.h"
#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick::heal_fixture {

using Process = std::function<record_batch::BatchResult(record_batch::RecordBatch)>;

// Member order is part of the interface, because the tables fill rows positionally: {metric,
// firing, true} sets metric_name, value and healthy, while {metric, firing} leaves healthy false.
// A new member placed before healthy would shift or break those rows.
struct Reading {
  std::optional<std::string> metric_name;
  std::optional<double> value;
  bool healthy = false;
  std::string module_id = "m-1";
  uint64_t checked_ts = 7;
  std::optional<std::string> unit = "u";
};

// The field is declared non-nullable although the cells are optional; the callers here pass only
// set values.
inline test_fixture::NamedColumn boolean(std::string name, const std::vector<std::optional<bool>>& cells) {
  record_batch::BooleanBuilder b;
  for (const auto& c : cells) b.append(c);
  return {{std::move(name), record_batch::DataType::Boolean, false}, b.finish()};
}

// The six HealthReading columns in the family's checking order.
inline record_batch::RecordBatch readings(const std::vector<Reading>& rows) {
  // All the vectors grow together in the loop below, so index i belongs to the same reading in
  // each column.
  std::vector<std::optional<std::string>> module_id, metric, unit;
  std::vector<std::optional<bool>> healthy;
  std::vector<std::optional<double>> value;
  std::vector<uint64_t> ts;
  for (const Reading& r : rows) {
    module_id.push_back(r.module_id);
    healthy.push_back(r.healthy);
    metric.push_back(r.metric_name);
    value.push_back(r.value);
    unit.push_back(r.unit);
    ts.push_back(r.checked_ts);
  }
  return test_fixture::batch({test_fixture::utf8("module_id", module_id), boolean("healthy", healthy),
                         test_fixture::utf8("metric_name", metric), test_fixture::float64("value", value),
                         test_fixture::utf8("unit", unit), test_fixture::uint64("checked_ts", ts)});
}

struct Action {
  std::string action_id, module_id, issue_type, action_taken;
  bool success = false;
  uint64_t timestamp_ns = 0;
  std::string blake3_hash;
  // The tuple holds references to this object's members, so it must not outlive the Action it came
  // from.
  auto tie() const { return std::tie(action_id, module_id, issue_type, action_taken, success, timestamp_ns, blake3_hash); }
  bool operator==(const Action& o) const { return tie() == o.tie(); }
};

// Checks the schema first, names in exact order and no field nullable, then turns each row into an
// Action by column name. With zero rows the schema is still checked and the result is empty.
inline std::vector<Action> actions(const record_batch::RecordBatch& b) {
  const std::vector<std::string> names = {"action_id", "module_id",    "issue_type", "action_taken",
                                          "success",   "timestamp_ns", "blake3_hash"};
  // EXPECT rather than ASSERT here, since ASSERT returns without a value and cannot be used in a
  // function that returns one. A mismatch is recorded and execution continues.
  EXPECT_EQ(test_fixture::field_names(b), names);
  for (const auto& f : b.schema().fields) EXPECT_FALSE(f.nullable) << f.name;
  const auto* success = b.column_by_name("success")->as<record_batch::BooleanColumn>();
  std::vector<Action> out;
  for (size_t i = 0; i < b.num_rows(); ++i) {
    out.push_back({*test_fixture::text(b, "action_id", i), *test_fixture::text(b, "module_id", i),
                   *test_fixture::text(b, "issue_type", i), *test_fixture::text(b, "action_taken", i), success->value(i),
                   *test_fixture::unsigned64(b, "timestamp_ns", i), *test_fixture::text(b, "blake3_hash", i)});
  }
  return out;
}

// A failed batch is recorded as a test failure and gives an empty vector, so a caller that indexes
// the result must assert its size first.
inline std::vector<Action> run(const Process& process, const std::vector<Reading>& rows) {
  auto out = process(readings(rows));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
  if (!out.ok()) return {};
  return actions(*out);
}

// One row of a member's verdict table: an unhealthy reading and what it must give.
struct VerdictCase {
  std::optional<std::string> metric_name;
  std::optional<double> value;
  std::string issue_type;
  std::string action_taken;
};

// Sends all cases through as one batch and matches output to input by position, so it also
// requires one action per reading, in the same order.
inline void expect_verdicts(const Process& process, const std::vector<VerdictCase>& cases) {
  std::vector<Reading> rows;
  // Only two members are given, so healthy stays false and the rules have to judge the row.
  for (const auto& c : cases) rows.push_back({c.metric_name, c.value});
  const auto out = run(process, rows);
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << c.metric_name.value_or("<null>") << " "
                                    << (c.value ? std::to_string(*c.value) : "<null>"));
    EXPECT_EQ(out[i].issue_type, c.issue_type);
    EXPECT_EQ(out[i].action_taken, c.action_taken);
    // Success is derived from the expected issue type: "unknown" needs false, anything else needs
    // true.
    EXPECT_EQ(out[i].success, c.issue_type != "unknown");
    // Comparing the two tests with each other checks both directions: "unknown" must come with
    // "no_action", and "no_action" must not appear beside another issue type.
    EXPECT_EQ(out[i].action_taken == "no_action", c.issue_type == "unknown");
  }
}

// What every member shares, given a metric name that one of its rules uses (`metric`,
// with a value `firing` that makes that rule apply).
inline void expect_family_contract(const Process& process, const std::string& metric, double firing) {
  {
    SCOPED_TRACE("column errors");
    test_fixture::expect_column_errors(process, readings({{metric, firing}}));
    auto cols = test_fixture::columns_without(readings({{metric, firing}}), "value");
    // One cell, to match the single row in the other columns.
    record_batch::Float32Builder f32;
    f32.append(1.0f);
    // Index 3 is where value stood, after module_id, healthy and metric_name. Putting it back
    // there leaves the type as the only difference from a valid batch.
    cols.insert(cols.begin() + 3, {{"value", record_batch::DataType::Float32, true}, f32.finish()});
    auto r = process(test_fixture::batch(cols));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "value not Float64");
  }
  {
    SCOPED_TRACE("zero rows keep all seven columns");
    auto r = process(readings({}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->num_rows(), 0u);
    // Called mainly for the schema checks inside actions(), which apply to an empty batch too.
    EXPECT_EQ(actions(*r).size(), 0u);
  }
  {
    // The same null and NaN inputs give "unknown" when unhealthy, so these rows show that the
    // healthy flag takes precedence over any rule.
    SCOPED_TRACE("healthy readings need nothing, whatever their metric");
    const std::vector<Reading> rows = {
        {metric, firing, true},
        {std::nullopt, std::nullopt, true},
        {metric, std::nan(""), true},
    };
    for (const auto& a : run(process, rows))
      EXPECT_EQ(std::tie(a.issue_type, a.action_taken, a.success), std::make_tuple("none", "none", true));
  }
  {
    SCOPED_TRACE("unhealthy readings no rule can judge");
    const std::vector<Reading> rows = {
        {std::nullopt, firing},                // null metric name
        {metric, std::nullopt},                // null value
        {metric, std::nan("")},                // NaN passes no comparison
        {metric + " ", firing},                // names are not trimmed
        {"", firing},
    };
    for (const auto& a : run(process, rows))
      EXPECT_EQ(std::tie(a.issue_type, a.action_taken, a.success), std::make_tuple("unknown", "no_action", false));
  }
  {
    // Row 0 has the null name and row 1 the null value, each over content that would make the rule
    // fire. Code that read a cell without checking for null would report a real issue instead of
    // "unknown".
    SCOPED_TRACE("a null metric name or value is absent, whatever lies beneath it");
    auto r = process(test_fixture::batch({test_fixture::utf8("module_id", {"m-1", "m-1"}), boolean("healthy", {false, false}),
                                     test_fixture::utf8_null_over("metric_name", {metric, metric}, {0}),
                                     test_fixture::float64_null_over("value", {firing, firing}, {1}),
                                     test_fixture::utf8("unit", {"u", "u"}), test_fixture::uint64("checked_ts", {7, 7})}));
    ASSERT_TRUE(r.ok());
    for (const auto& a : actions(*r))
      EXPECT_EQ(std::tie(a.issue_type, a.action_taken, a.success), std::make_tuple("unknown", "no_action", false));
  }
  {
    SCOPED_TRACE("copied columns and the unit, which nothing reads");
    Reading r{metric, firing};
    // The quotes must come back exactly as given, with no escaping left in the copied column.
    r.module_id = "comp \"x\"";
    // The largest uint64_t would not survive a detour through a signed integer or a double.
    r.checked_ts = UINT64_MAX;
    r.unit = std::nullopt;
    const auto out = run(process, {r});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].module_id, r.module_id);
    EXPECT_EQ(out[0].timestamp_ns, UINT64_MAX);
    // Success shows that the rule still fired although unit was null.
    EXPECT_TRUE(out[0].success);
  }
}

}  // namespace brindlewick::heal_fixture
