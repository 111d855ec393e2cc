/*
 * Follows typed columns from builder to batch to check. Builders take cells one after another and
 * finish() hands over a column; RecordBatch::make() joins columns with a schema and refuses those
 * that do not fit it; ColumnCheck then finds columns by name and type and remembers what went
 * wrong. Columns travel behind a general pointer, so the tests use as<>() to get at typed cells.
 */
#include "record_batch.h"

#include <gtest/gtest.h>

#include "column_check.h"
#include "fixtures/batch_fixture.h"

namespace brindlewick {

namespace {

using record_batch::DataType;

// Writes 3000 rows with a null at each multiple of 7 and reads them back, so values and null flags
// both have to survive the growth of the builders' storage.
TEST(Builders, GrowPastInitialCapacity) {
  constexpr size_t kRows = 3000;
  record_batch::StringBuilder text;
  record_batch::UInt64Builder ints;
  record_batch::Float64Builder floats;
  record_batch::BooleanBuilder bools;
  for (size_t i = 0; i < kRows; ++i) {
    if (i % 7 == 0) {
      text.append_null();
      ints.append_null();
      floats.append_null();
      bools.append_null();
    } else {
      // The leading x's vary the cell length from row to row, so a misplaced cell boundary shows
      // up as a wrong text: row 8 is "xxx8" and row 10 is "10".
      text.append(std::string(i % 5, 'x') + std::to_string(i));
      ints.append(uint64_t{i});
      floats.append(i * 0.5);
      bools.append(i % 2 == 0);
    }
  }
  const auto t = text.finish();
  const auto u = ints.finish();
  const auto f = floats.finish();
  const auto b = bools.finish();
  ASSERT_EQ(t->size(), kRows);
  ASSERT_EQ(u->size(), kRows);
  ASSERT_EQ(f->size(), kRows);
  ASSERT_EQ(b->size(), kRows);
  // Counts the multiples of 7 from 0 to 2999, rounding up because row 0 is one of them: (3000 + 6)
  // / 7 is 429, and the last null is row 2996.
  EXPECT_EQ(t->null_count(), (kRows + 6) / 7);
  const auto* ts = t->as<record_batch::StringColumn>();
  const auto* us = u->as<record_batch::UInt64Column>();
  const auto* fs = f->as<record_batch::Float64Column>();
  const auto* bs = b->as<record_batch::BooleanColumn>();
  for (size_t i = 0; i < kRows; ++i) {
    if (i % 7 == 0) {
      EXPECT_FALSE(ts->get(i));
      EXPECT_FALSE(us->get(i));
      EXPECT_FALSE(fs->get(i));
      // get() returns an optional, so this asks whether the cell is null. For a boolean column a
      // stored false would still count as present here.
      EXPECT_FALSE(bs->get(i));
    } else {
      EXPECT_EQ(ts->value(i), std::string(i % 5, 'x') + std::to_string(i));
      EXPECT_EQ(us->value(i), i);
      EXPECT_EQ(fs->value(i), i * 0.5);
      EXPECT_EQ(bs->value(i), i % 2 == 0);
    }
  }
}

// A null cell may keep a value beneath (as batches made elsewhere may): value() reads
// it, get() reads the null flag; the fixture builds such columns the same way.
TEST(Builders, NullCellsKeepTheValueBeneath) {
  // The last list in these calls names the rows marked null: rows 1 and 2 of t, and row 1 of the
  // other three. The values listed before it are stored all the same, so a null row has something
  // to read beneath.
  const auto batch = test_fixture::batch({
      test_fixture::utf8_null_over("t", {"a", "kept", ""}, {1, 2}),
      test_fixture::uint64_null_over("u", {1, 7, 0}, {1}),
      test_fixture::float64_null_over("f", {0.5, -2.5, 1.0}, {1}),
      test_fixture::boolean_null_over("b", {false, true, true}, {1}),
  });
  const auto* t = batch.column_by_name("t")->as<record_batch::StringColumn>();
  const auto* u = batch.column_by_name("u")->as<record_batch::UInt64Column>();
  const auto* f = batch.column_by_name("f")->as<record_batch::Float64Column>();
  const auto* b = batch.column_by_name("b")->as<record_batch::BooleanColumn>();
  EXPECT_EQ(t->get(0), std::optional<std::string_view>("a"));
  EXPECT_EQ(t->get(1), std::nullopt);
  EXPECT_EQ(t->value(1), "kept");
  EXPECT_EQ(t->get(2), std::nullopt);
  // A null over empty text: value() alone can't tell this cell from a present but empty one, so
  // callers need get() or the null flag.
  EXPECT_EQ(t->value(2), "");
  EXPECT_EQ(t->null_count(), 2u);
  EXPECT_EQ(u->get(1), std::nullopt);
  EXPECT_EQ(u->value(1), 7u);
  // The reverse of a null cell: row 2 holds a real zero, so value() gives 0 and is_valid() is
  // still true.
  EXPECT_EQ(u->value(2), 0u);
  EXPECT_TRUE(u->is_valid(2));
  EXPECT_EQ(f->get(1), std::nullopt);
  EXPECT_EQ(f->value(1), -2.5);
  EXPECT_EQ(b->get(1), std::nullopt);
  EXPECT_TRUE(b->value(1));
  EXPECT_EQ(b->get(2), std::optional<bool>(true));

  // Plain append_null() still leaves the empty text / zero beneath.
  record_batch::StringBuilder plain;
  plain.append("x");
  plain.append_null();
  plain.append("y");
  const auto col = plain.finish();
  EXPECT_EQ(col->as<record_batch::StringColumn>()->value(1), "");
  // The row after the null must read correctly too: a null takes up a row, and its empty text must
  // not shift the cells behind it.
  EXPECT_EQ(col->as<record_batch::StringColumn>()->value(2), "y");
}

// Pieces appended through text() run together into one cell until close_cell() ends it, so "ab"
// and "cd" become the single row "abcd". The append("") after that adds a second row which is
// empty but not null.
TEST(Builders, PiecewiseCellsAndReuseAfterFinish) {
  record_batch::StringBuilder b;
  b.text().append("ab");
  b.text().append("cd");
  b.close_cell();
  b.append("");
  const auto first = b.finish();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->null_count(), 0u);
  EXPECT_EQ(first->as<record_batch::StringColumn>()->value(0), "abcd");
  EXPECT_EQ(first->as<record_batch::StringColumn>()->value(1), "");
  // finish() has to leave the builder empty and usable. If the two earlier rows stayed behind, the
  // second column would have three rows and "z" would sit at row 2, not row 0.
  b.append("z");
  const auto second = b.finish();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->as<record_batch::StringColumn>()->value(0), "z");
}

// The type argument lets the same text cells stand under another type, such as LargeUtf8 or
// Binary, which the mismatch cases rely on. Cells are C strings measured up to their NUL, so they
// can't contain one and must not be null pointers.
record_batch::ColumnPtr utf8_column(std::initializer_list<const char*> cells, DataType type = DataType::Utf8) {
  record_batch::StringBuilder b(type);
  for (const char* c : cells) b.append(std::string_view(c));
  return b.finish();
}

record_batch::ColumnPtr uint64_column(std::initializer_list<uint64_t> cells) {
  record_batch::UInt64Builder b;
  for (uint64_t c : cells) b.append(c);
  return b.finish();
}

// Gives the tests a 64-bit integer column that is not UInt64, so a signed column can be offered
// where an unsigned one is wanted.
record_batch::ColumnPtr int64_column(std::initializer_list<int64_t> cells) {
  record_batch::Int64Builder b;
  for (int64_t c : cells) b.append(c);
  return b.finish();
}

// Two fields are named "a" with different types, so the type of the column found shows which was
// picked: the Utf8 one, first in schema order. A name that is absent gives a null pointer, not an
// error.
TEST(RecordBatch, ColumnByNameFindsFirstMatch) {
  auto schema = record_batch::make_schema({{"a", DataType::Utf8}, {"b", DataType::Utf8}, {"a", DataType::UInt64}});
  auto batch = record_batch::RecordBatch::make(schema, {utf8_column({"first"}), utf8_column({"b"}), uint64_column({7})});
  ASSERT_TRUE(batch.ok()) << batch.error().text;
  const record_batch::Column* a = batch->column_by_name("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type(), DataType::Utf8);
  EXPECT_EQ(a->as<record_batch::StringColumn>()->value(0), "first");
  EXPECT_EQ(batch->column_by_name("missing"), nullptr);
  EXPECT_EQ(batch->num_rows(), 1u);
}

// The refusals break one rule after another: one column for two fields, Int64 where the schema
// says UInt64, columns of two rows and one row, and a null in "k", whose field is declared with
// false and so may not hold any. The last call uses the same schema with columns that fit, which
// shows that the schema itself is not what was refused.
TEST(RecordBatch, MakeRefusesMismatches) {
  auto schema = record_batch::make_schema({{"k", DataType::Utf8, false}, {"n", DataType::UInt64, true}});
  EXPECT_FALSE(record_batch::RecordBatch::make(schema, {utf8_column({"x"})}).ok());
  EXPECT_FALSE(record_batch::RecordBatch::make(schema, {utf8_column({"x"}), int64_column({1})}).ok());
  EXPECT_FALSE(record_batch::RecordBatch::make(schema, {utf8_column({"x", "y"}), uint64_column({1})}).ok());
  record_batch::StringBuilder with_null;
  with_null.append_null();
  EXPECT_FALSE(record_batch::RecordBatch::make(schema, {with_null.finish(), uint64_column({1})}).ok());
  EXPECT_TRUE(record_batch::RecordBatch::make(schema, {utf8_column({"x"}), uint64_column({1})}).ok());
}

// A builder finished without any append gives a column of length 0. That is a valid batch with no
// rows, and it still has its column.
TEST(RecordBatch, EmptyColumnsGiveZeroRows) {
  auto schema = record_batch::make_schema({{"k", DataType::Utf8, false}});
  record_batch::StringBuilder b;
  auto batch = record_batch::RecordBatch::make(schema, {b.finish()});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->num_rows(), 0u);
  EXPECT_EQ(batch->num_columns(), 1u);
}

// Fields and columns pair up by position and must agree in type and length, since a case reaches
// the column checks only after RecordBatch::make() has accepted it.
struct CheckCase {
  const char* what;
  std::vector<record_batch::Field> fields;
  std::vector<record_batch::ColumnPtr> columns;
  const char* error;  // nullptr: the checks pass
};

// A module's list: request_id Utf8, url Utf8, timestamp_ns UInt64.
std::string run_checks(const record_batch::RecordBatch& batch) {
  // The lookups follow one another without a test in between. A failed one returns null and leaves
  // its error in check, where later failures do not replace it, so the order of these calls
  // decides which error is reported.
  record_batch::ColumnCheck check(batch);
  const auto* id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* ts = check.uint64("timestamp_ns");
  if (!check) {
    // display() has to be the plain text behind a fixed prefix; checking it here covers the
    // failing cases of the table.
    EXPECT_EQ(check.error().display(), "Compute error: " + check.error().text);
    return check.error().text;
  }
  EXPECT_TRUE(id && url && ts);
  return "";
}

TEST(ColumnCheck, OrderAndTexts) {
  // Type matching is exact: LargeUtf8 does not pass for Utf8, nor Int64 for UInt64. Column order
  // and extra columns make no difference, but lookup order does. With request_id of type Binary
  // and no url at all, the result is "request_id not Utf8", because request_id is asked for first.
  const CheckCase cases[] = {
      {"all present",
       {{"request_id", DataType::Utf8}, {"url", DataType::Utf8}, {"timestamp_ns", DataType::UInt64}},
       {utf8_column({"r"}), utf8_column({"u"}), uint64_column({1})},
       nullptr},
      {"reordered with extras",
       {{"extra", DataType::Int64}, {"timestamp_ns", DataType::UInt64}, {"url", DataType::Utf8},
        {"request_id", DataType::Utf8}},
       {int64_column({1}), uint64_column({1}), utf8_column({"u"}), utf8_column({"r"})},
       nullptr},
      {"first missing, others mistyped",
       {{"url", DataType::LargeUtf8}, {"timestamp_ns", DataType::Int64}},
       {utf8_column({"u"}, DataType::LargeUtf8), int64_column({1})},
       "no request_id"},
      {"large text is not Utf8",
       {{"request_id", DataType::Utf8}, {"url", DataType::LargeUtf8}, {"timestamp_ns", DataType::UInt64}},
       {utf8_column({"r"}), utf8_column({"u"}, DataType::LargeUtf8), uint64_column({1})},
       "url not Utf8"},
      {"signed is not UInt64",
       {{"request_id", DataType::Utf8}, {"url", DataType::Utf8}, {"timestamp_ns", DataType::Int64}},
       {utf8_column({"r"}), utf8_column({"u"}), int64_column({1})},
       "timestamp_ns not UInt64"},
      {"type error comes before a later missing column",
       {{"request_id", DataType::Binary}},
       {utf8_column({"r"}, DataType::Binary)},
       "request_id not Utf8"},
      {"first of two same-named columns decides",
       {{"request_id", DataType::Utf8}, {"url", DataType::UInt64}, {"url", DataType::Utf8},
        {"timestamp_ns", DataType::UInt64}},
       {utf8_column({"r"}), uint64_column({1}), utf8_column({"u"}), uint64_column({1})},
       "url not Utf8"},
      {"nothing at all", {}, {}, "no request_id"},
  };
  for (const auto& c : cases) {
    auto batch = record_batch::RecordBatch::make(record_batch::make_schema(c.fields), c.columns);
    ASSERT_TRUE(batch.ok()) << c.what;
    // A null error stands for the empty string that run_checks() returns when its three lookups
    // succeed.
    EXPECT_EQ(run_checks(*batch), c.error ? c.error : "") << c.what;
  }
}

TEST(ColumnCheck, TypeWords) {
  const struct {
    DataType type;
    const char* word;
  } cases[] = {
      {DataType::Utf8, "Utf8"},       {DataType::UInt16, "UInt16"}, {DataType::UInt64, "UInt64"},
      {DataType::Float64, "Float64"}, {DataType::Boolean, "Boolean"}, {DataType::Binary, "Binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_batch::type_name(c.type), c.word);

  // One Float32 column serves the checks that follow, as it matches none of the four types they
  // ask for. The lambda builds it in place and is called at once.
  auto batch = record_batch::RecordBatch::make(record_batch::make_schema({{"v", DataType::Float32}}), {[] {
                                       record_batch::Float32Builder b;
                                       b.append(1.0f);
                                       return b.finish();
                                     }()});
  ASSERT_TRUE(batch.ok());
  const struct {
    const char* expected;
    // The getters return pointers to different column types. Reducing the result to "not null"
    // gives them one signature, and lambdas without captures convert to this plain function
    // pointer.
    bool (*run)(record_batch::ColumnCheck&);
  } checks[] = {
      {"v not Float64", [](record_batch::ColumnCheck& c) { return c.float64("v") != nullptr; }},
      {"v not UInt16", [](record_batch::ColumnCheck& c) { return c.uint16("v") != nullptr; }},
      {"v not Boolean", [](record_batch::ColumnCheck& c) { return c.boolean("v") != nullptr; }},
      {"v not Binary", [](record_batch::ColumnCheck& c) { return c.binary("v") != nullptr; }},
  };
  for (const auto& k : checks) {
    // A new check for each getter, because one that has failed keeps its first error: a shared one
    // would go on reporting "v not Float64".
    record_batch::ColumnCheck check(*batch);
    EXPECT_FALSE(k.run(check));
    EXPECT_EQ(check.error().text, k.expected);
  }
}

// With no columns, both lookups fail. The error must still name "a" after "b" has failed too.
TEST(ColumnCheck, FirstFailureIsKept) {
  auto batch = record_batch::RecordBatch::make(record_batch::make_schema({}), {});
  ASSERT_TRUE(batch.ok());
  record_batch::ColumnCheck check(*batch);
  EXPECT_EQ(check.utf8("a"), nullptr);
  EXPECT_EQ(check.uint64("b"), nullptr);
  EXPECT_FALSE(check);
  EXPECT_EQ(check.error().text, "no a");
  EXPECT_EQ(check.error().display(), "Compute error: no a");
}

}  // namespace

}  // namespace brindlewick
