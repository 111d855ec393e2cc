/*
 * Exercises the path from a key/value batch to a map and back to a batch. fold checks the columns
 * and gathers the rows into a map, to_batch turns an ordered list of pairs into a two-column
 * batch, and run joins the two around a callback that receives the map and returns the pairs. The
 * tests fix how duplicates, nulls and absent keys read, which error text a bad column gives, and
 * which schema the output carries. last_value is checked as a lookup that works on the checked
 * columns without building a map.
 */
#include "kv_frame.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "shapes.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using Cell = std::optional<std::string_view>;

// Builds the input batch row by row, with std::nullopt giving a null value cell. The key type is a
// parameter so that a test can make a key column fold must refuse; the value column is Utf8 and
// nullable throughout.
record_batch::RecordBatch kv_batch(const std::vector<std::pair<std::string_view, Cell>>& rows,
                         record_batch::DataType key_type = record_batch::DataType::Utf8) {
  record_batch::StringBuilder keys(key_type);
  record_batch::StringBuilder values;
  for (const auto& [k, v] : rows) {
    keys.append(k);
    values.append(v);
  }
  auto schema = record_batch::make_schema({{"key", key_type, false}, {"value", record_batch::DataType::Utf8, true}});
  return record_batch::RecordBatch::make_unchecked(schema, {keys.finish(), values.finish()});
}

TEST(KvFrame, FoldKeepsLastDuplicateAndReadsNullAsEmpty) {
  auto map = kv_frame::fold(kv_batch({{"domain", "a"}, {"action", std::nullopt}, {"domain", "b"},
                                      {"Domain", "c"}, {" domain", "d"}}));
  ASSERT_TRUE(map);
  // Five rows leave four entries: the two "domain" rows merge, while "Domain" and " domain" stay
  // apart because keys are matched exactly, with no case folding or trimming.
  EXPECT_EQ(map->size(), 4u);
  EXPECT_EQ(kv_frame::get_or(*map, "domain", "x"), "b");
  // A key whose cell is null is still present, with empty text. Only a key that no row holds falls
  // back to the default, as "base_url" does below.
  ASSERT_TRUE(kv_frame::find(*map, "action"));
  EXPECT_EQ(*kv_frame::find(*map, "action"), "");
  EXPECT_EQ(kv_frame::get_or(*map, "base_url", "dflt"), "dflt");
  EXPECT_FALSE(kv_frame::find(*map, "DOMAIN"));
}

// A null cell reads as the text stored beneath it: the empty text in every batch the
// builder makes, whatever another producer left there.
TEST(KvFrame, FoldReadsTheTextBeneathANullCell) {
  auto map = kv_frame::fold(test_fixture::batch({test_fixture::utf8("key", {"a", "b"}),
                                            test_fixture::utf8_null_over("value", {"kept", ""}, {0, 1})}));
  ASSERT_TRUE(map);
  EXPECT_EQ(kv_frame::get_or(*map, "a", "?"), "kept");
  EXPECT_EQ(kv_frame::get_or(*map, "b", "?"), "");
}

TEST(KvFrame, EmptyBatchGivesEmptyMap) {
  auto map = kv_frame::fold(kv_batch({}));
  // Columns without rows are valid input, so the result is a success holding an empty map and not
  // an error.
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
}

TEST(KvFrame, ColumnErrorsInOrder) {
  // Nothing is appended to these builders, so the batches made from them have no rows and their
  // errors must come from the columns alone.
  record_batch::StringBuilder b1, b2;
  auto only_value = record_batch::RecordBatch::make_unchecked(
      record_batch::make_schema({{"value", record_batch::DataType::Utf8, true}}), {b1.finish()});
  auto only_key = record_batch::RecordBatch::make_unchecked(
      record_batch::make_schema({{"key", record_batch::DataType::Utf8, false}}), {b2.finish()});
  record_batch::StringBuilder b3(record_batch::DataType::Utf8), b4(record_batch::DataType::Binary);
  auto binary_value = record_batch::RecordBatch::make_unchecked(
      record_batch::make_schema({{"key", record_batch::DataType::Utf8, false}, {"value", record_batch::DataType::Binary, true}}),
      {b3.finish(), b4.finish()});

  struct Case { const char* name; record_batch::RecordBatch batch; const char* error; };
  // Each batch breaks one rule: a column is absent or has the wrong type. LargeUtf8 and Binary are
  // refused even though they also hold byte strings.
  const Case cases[] = {
      {"no key", only_value, "no key"},
      {"large key", kv_batch({{"k", "v"}}, record_batch::DataType::LargeUtf8), "key not Utf8"},
      {"no value", only_key, "no value"},
      {"binary value", binary_value, "value not Utf8"},
  };
  for (const auto& c : cases) {
    auto r = kv_frame::fold(c.batch);
    // Must stop the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The same through the shared runner, as module tests check their frames.
  test_fixture::expect_column_errors(
      [](record_batch::RecordBatch b) { return kv_frame::run(b, [](const kv_frame::Map&) { return kv_frame::Pairs{}; }); },
      test_fixture::key_values({{"k", "v"}}));
}

TEST(KvFrame, OutputKeepsPairOrderAndNulls) {
  // Unlike fold, to_batch does not merge: both "z" pairs stay as rows in the order given, and a
  // missing value stays a null cell, distinct from the empty text.
  auto out = kv_frame::to_batch({{"z", "1"}, {"a", std::nullopt}, {"z", ""}});
  ASSERT_TRUE(out);
  const auto& schema = out->schema();
  ASSERT_EQ(schema.fields.size(), 2u);
  EXPECT_EQ(schema.fields[0].name, "key");
  EXPECT_FALSE(schema.fields[0].nullable);
  EXPECT_EQ(schema.fields[1].name, "value");
  EXPECT_TRUE(schema.fields[1].nullable);
  // Compares addresses, not contents: the batch has to carry the shared schema object itself, so
  // an equal copy would fail.
  EXPECT_EQ(&out->schema(), shapes::key_value_schema().get());
  EXPECT_EQ(test_fixture::kv_rows(*out), (test_fixture::KvRows{{"z", "1"}, {"a", std::nullopt}, {"z", ""}}));

  auto empty = kv_frame::to_batch({});
  ASSERT_TRUE(empty);
  // No pairs still gives both columns, so a reader finds the usual shape with zero rows.
  EXPECT_EQ(empty->num_rows(), 0u);
  EXPECT_EQ(empty->num_columns(), 2u);
}

// The review queue and the overview declare both columns not null; a pair without a
// value cannot enter that shape.
TEST(KvFrame, NotNullValueColumn) {
  using kv_frame::ValueColumn;
  // The empty status is a value, not a null, so the stricter column accepts it.
  auto out = kv_frame::to_batch({{"review_id", "r1"}, {"status", ""}}, ValueColumn::NotNull);
  ASSERT_TRUE(out);
  EXPECT_EQ(&out->schema(), shapes::key_value_not_null_schema().get());
  EXPECT_FALSE(out->schema().fields[0].nullable);
  EXPECT_FALSE(out->schema().fields[1].nullable);
  EXPECT_EQ(test_fixture::kv_rows(*out), (test_fixture::KvRows{{"review_id", "r1"}, {"status", ""}}));

  // The null is refused with an error that names the column; it is not quietly turned into empty
  // text.
  auto refused = kv_frame::to_batch({{"a", std::nullopt}}, ValueColumn::NotNull);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "column value holds a null");

  auto run = kv_frame::run(
      test_fixture::key_values({{"x", "1"}}),
      [](const kv_frame::Map& m) { return kv_frame::Pairs{{"x", std::string(kv_frame::get_or(m, "x", ""))}}; },
      ValueColumn::NotNull);
  ASSERT_TRUE(run);
  // Shows that run hands its ValueColumn argument on to the output batch.
  EXPECT_FALSE(run->schema().fields[1].nullable);
}

TEST(KvFrame, RunPassesFoldedMapAndStopsOnColumnError) {
  auto out = kv_frame::run(kv_batch({{"action", "a"}, {"action", "b"}}), [](const kv_frame::Map& m) {
    return kv_frame::Pairs{{"seen", std::string(kv_frame::get_or(m, "action", "?"))}};
  });
  ASSERT_TRUE(out);
  // The callback saw the folded map, so the later "b" won over "a"; column 1 is the value column.
  EXPECT_EQ(out->column(1)->as<record_batch::StringColumn>()->value(0), "b");

  // Records whether the callback ran. With no key column there is no map to pass, so run has to
  // return the error before calling it.
  bool called = false;
  record_batch::StringBuilder b;
  auto bad = record_batch::RecordBatch::make_unchecked(record_batch::make_schema({{"value", record_batch::DataType::Utf8, true}}),
                                             {b.finish()});
  auto err = kv_frame::run(bad, [&](const kv_frame::Map&) {
    called = true;
    return kv_frame::Pairs{};
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "no key");
  EXPECT_FALSE(called);
}

TEST(KvFrame, LastValueViewsTheLastMatchingRow) {
  auto batch = kv_batch({{"file_content", "one"}, {"other", "x"}, {"file_content", std::nullopt}});
  auto cols = kv_frame::check_columns(batch);
  ASSERT_TRUE(cols);
  // The last matching row wins even though its cell is null: the result is present and empty,
  // neither the earlier "one" nor std::nullopt, which is the answer for a key with no row.
  EXPECT_EQ(kv_frame::last_value(*cols, "file_content"), std::optional<std::string_view>(""));
  EXPECT_EQ(kv_frame::last_value(*cols, "other"), std::optional<std::string_view>("x"));
  EXPECT_FALSE(kv_frame::last_value(*cols, "missing"));
}

}  // namespace

}  // namespace brindlewick
