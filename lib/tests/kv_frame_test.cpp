#include "kv_frame.h"

#include <gtest/gtest.h>

namespace {

using Cell = std::optional<std::string_view>;

rb::RecordBatch kv_batch(const std::vector<std::pair<std::string_view, Cell>>& rows,
                         rb::DataType key_type = rb::DataType::Utf8) {
  rb::StringBuilder keys(key_type);
  rb::StringBuilder values;
  for (const auto& [k, v] : rows) {
    keys.append(k);
    values.append(v);
  }
  auto schema = rb::make_schema({{"key", key_type, false}, {"value", rb::DataType::Utf8, true}});
  return rb::RecordBatch::make_unchecked(schema, {keys.finish(), values.finish()});
}

TEST(KvFrame, FoldKeepsLastDuplicateAndReadsNullAsEmpty) {
  auto map = kv_frame::fold(kv_batch({{"domain", "a"}, {"action", std::nullopt}, {"domain", "b"},
                                      {"Domain", "c"}, {" domain", "d"}}));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 4u);
  EXPECT_EQ(kv_frame::get_or(*map, "domain", "x"), "b");
  ASSERT_TRUE(kv_frame::find(*map, "action"));
  EXPECT_EQ(*kv_frame::find(*map, "action"), "");
  EXPECT_EQ(kv_frame::get_or(*map, "base_url", "dflt"), "dflt");
  EXPECT_FALSE(kv_frame::find(*map, "DOMAIN"));
}

TEST(KvFrame, EmptyBatchGivesEmptyMap) {
  auto map = kv_frame::fold(kv_batch({}));
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
}

TEST(KvFrame, ColumnErrorsInOrder) {
  rb::StringBuilder b1, b2;
  auto only_value = rb::RecordBatch::make_unchecked(
      rb::make_schema({{"value", rb::DataType::Utf8, true}}), {b1.finish()});
  auto only_key = rb::RecordBatch::make_unchecked(
      rb::make_schema({{"key", rb::DataType::Utf8, false}}), {b2.finish()});
  rb::StringBuilder b3(rb::DataType::Utf8), b4(rb::DataType::Binary);
  auto binary_value = rb::RecordBatch::make_unchecked(
      rb::make_schema({{"key", rb::DataType::Utf8, false}, {"value", rb::DataType::Binary, true}}),
      {b3.finish(), b4.finish()});

  struct Case { const char* name; rb::RecordBatch batch; const char* error; };
  const Case cases[] = {
      {"no key", only_value, "no key"},
      {"large key", kv_batch({{"k", "v"}}, rb::DataType::LargeUtf8), "key not Utf8"},
      {"no value", only_key, "no value"},
      {"binary value", binary_value, "value not Utf8"},
  };
  for (const auto& c : cases) {
    auto r = kv_frame::fold(c.batch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

TEST(KvFrame, OutputKeepsPairOrderAndNulls) {
  auto out = kv_frame::to_batch({{"z", "1"}, {"a", std::nullopt}, {"z", ""}});
  ASSERT_TRUE(out);
  const auto& schema = out->schema();
  ASSERT_EQ(schema.fields.size(), 2u);
  EXPECT_EQ(schema.fields[0].name, "key");
  EXPECT_FALSE(schema.fields[0].nullable);
  EXPECT_EQ(schema.fields[1].name, "value");
  EXPECT_TRUE(schema.fields[1].nullable);
  auto* k = out->column(0)->as<rb::StringColumn>();
  auto* v = out->column(1)->as<rb::StringColumn>();
  ASSERT_EQ(out->num_rows(), 3u);
  EXPECT_EQ(k->value(0), "z");
  EXPECT_EQ(k->value(1), "a");
  EXPECT_EQ(v->get(0), std::optional<std::string_view>("1"));
  EXPECT_TRUE(v->is_null(1));
  EXPECT_EQ(v->get(2), std::optional<std::string_view>(""));

  auto empty = kv_frame::to_batch({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_rows(), 0u);
  EXPECT_EQ(empty->num_columns(), 2u);
}

TEST(KvFrame, RunPassesFoldedMapAndStopsOnColumnError) {
  auto out = kv_frame::run(kv_batch({{"action", "a"}, {"action", "b"}}), [](const kv_frame::Map& m) {
    return kv_frame::Pairs{{"seen", std::string(kv_frame::get_or(m, "action", "?"))}};
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->column(1)->as<rb::StringColumn>()->value(0), "b");

  bool called = false;
  rb::StringBuilder b;
  auto bad = rb::RecordBatch::make_unchecked(rb::make_schema({{"value", rb::DataType::Utf8, true}}),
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
  EXPECT_EQ(kv_frame::last_value(*cols, "file_content"), std::optional<std::string_view>(""));
  EXPECT_EQ(kv_frame::last_value(*cols, "other"), std::optional<std::string_view>("x"));
  EXPECT_FALSE(kv_frame::last_value(*cols, "missing"));
}

}  // namespace
