/*
 * Checks the conversion between JSON and record batches in both directions: builders that turn a
 * JSON array into a batch with fixed columns, and the rendering of a batch back into JSON. Typical
 * cases parse a literal with body, build a batch through built and compare the text from rendered
 * with an exact string. Because rendered compares the tree form with the direct text form, those
 * cases also check that the two agree. Expected objects list their members alphabetically, since
 * nlohmann::json keeps object keys sorted, so column order does not show in the text.
 */
#include "batch_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json_read.h"
#include "json_write.h"

namespace brindlewick {

namespace {

using nlohmann::json;
using record_batch::DataType;

// A parse error is recorded as a test failure and answered with a null value, so the caller
// carries on and may report a second failure from the builder.
json body(std::string_view text) {
  auto r = json_read::parse(text);
  if (auto* e = std::get_if<json_read::ParseError>(&r)) {
    ADD_FAILURE() << e->message;
    return json();
  }
  return std::get<json>(std::move(r));
}

// A batch rendered as written JSON, the form clients see.
// Both renderings must give the same bytes, and the bound reserved for them must hold.
std::string rendered(const record_batch::RecordBatch& batch) {
  // The text made through the JSON tree is the reference; the direct rendering is held to it byte
  // for byte.
  std::string via_tree = json_write::to_json(batch_json::batch_to_json(batch));
  EXPECT_EQ(batch_json::batch_json_text(batch), via_tree);
  EXPECT_LE(via_tree.size(), batch_json::batch_json_bound(batch));
  return via_tree;
}

// Failure is recorded and answered with a default batch, so value() is not called on an error
// result. The streamed r.error() is evaluated only when the expectation fails.
record_batch::RecordBatch built(record_batch::BatchResult (*builder)(const json&), std::string_view text) {
  auto r = builder(body(text));
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? std::move(r).value() : record_batch::RecordBatch();
}

TEST(Builders, NonArrayIsExpectedArray) {
  // A single object, even an empty one, is refused like a scalar; it is not taken as an array of
  // one row.
  for (const char* text : {"{\"a\":1}", "\"x\"", "1", "true", "null", "{}"}) {
    for (auto* builder : {&batch_json::build_dcrf_generic, &batch_json::build_dcrf_url_request,
                          &batch_json::build_dcrf_classification_result}) {
      const auto r = builder(body(text));
      // Stops the test here because the next lines read error(), which has meaning only for a
      // failed result.
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().text, "expected array");
      // display() puts the kind of error before the bare message held in text.
      EXPECT_EQ(r.error().display(), "Compute error: expected array");
    }
  }
}

// With no rows the JSON text is a bare [], which says nothing about columns, so names and types
// are compared with the schema field by field.
TEST(Builders, EmptyArrayGivesFullSchemaAndNoRows) {
  const struct {
    record_batch::BatchResult (*builder)(const json&);
    record_batch::SchemaPtr schema;
  } cases[] = {
      {&batch_json::build_dcrf_generic, batch_json::key_value_schema()},
      {&batch_json::build_dcrf_url_request, batch_json::url_request_schema()},
      {&batch_json::build_dcrf_classification_result, batch_json::classification_result_schema()},
  };
  for (const auto& c : cases) {
    const record_batch::RecordBatch b = built(c.builder, "[]");
    EXPECT_EQ(b.num_rows(), 0u);
    // Must hold before the loop, which uses the batch's column count to index the fields of the
    // expected schema.
    ASSERT_EQ(b.num_columns(), c.schema->fields.size());
    for (size_t i = 0; i < b.num_columns(); ++i) {
      EXPECT_EQ(b.schema().fields[i].name, c.schema->fields[i].name);
      EXPECT_EQ(b.column(i)->type(), c.schema->fields[i].type);
    }
    EXPECT_EQ(rendered(b), "[]");
  }
}

TEST(Builders, SchemasAreShared) {
  // Compares the pointers, not the fields: two calls must hand out the same schema object.
  EXPECT_EQ(batch_json::key_value_schema(), batch_json::key_value_schema());
  const auto& f = batch_json::url_request_schema()->fields;
  // Guards the fixed indexes below; a shorter field list would be read out of range.
  ASSERT_EQ(f.size(), 8u);
  EXPECT_FALSE(f[0].nullable);
  EXPECT_TRUE(f[3].nullable);
  EXPECT_EQ(f[4].type, DataType::UInt64);
  const auto& c = batch_json::classification_result_schema()->fields;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[4].name, "confidence");
  EXPECT_EQ(c[4].type, DataType::Float64);
  EXPECT_EQ(c[7].name, "blake3_hash");
}

// An element that is not an object still counts as a row. Five such elements give five identical
// rows of defaults, so row numbers keep matching positions in the input array.
TEST(Builders, NonObjectElementsGiveDefaults) {
  const record_batch::RecordBatch u = built(batch_json::build_dcrf_url_request, "[1, \"x\", null, [], true]");
  ASSERT_EQ(u.num_rows(), 5u);
  // The default request_id is req_0 in each of the rows; it does not count up with the row number.
  const std::string url_row =
      "{\"device_id\":\"dev_0\",\"dst_ip\":null,\"method\":null,\"request_id\":\"req_0\","
      "\"sni\":null,\"src_ip\":null,\"timestamp_ns\":1000,\"url\":\"\"}";
  EXPECT_EQ(rendered(u), "[" + url_row + "," + url_row + "," + url_row + "," + url_row + "," + url_row + "]");

  // An object without members gets the same treatment: nullable columns become null, while the
  // others take a fixed default such as "keyword" for tier or an empty text.
  const record_batch::RecordBatch c = built(batch_json::build_dcrf_classification_result, "[{}]");
  EXPECT_EQ(rendered(c),
            "[{\"blake3_hash\":\"\",\"category\":null,\"confidence\":null,\"evidence_json\":null,"
            "\"request_id\":\"req_0\",\"tier\":\"keyword\",\"timestamp_ns\":1000,\"url\":\"\"}]");

  // Numbers are not turned into text. The key 7 becomes an empty string because that column has no
  // nulls here, while the value 8 becomes null.
  const record_batch::RecordBatch k = built(batch_json::build_dcrf_generic, "[7, {\"key\":7,\"value\":8}, {\"key\":\"a\"}]");
  EXPECT_EQ(rendered(k), "[{\"key\":\"\",\"value\":null},{\"key\":\"\",\"value\":null},"
                         "{\"key\":\"a\",\"value\":null}]");
}

// An empty string counts as a value, so request_id stays "" instead of becoming req_0, and method
// stays "" instead of null. Blanks and letter case are kept, and a member with no column of its
// name is dropped.
TEST(Builders, StringsAreCopiedExactly) {
  const record_batch::RecordBatch u = built(batch_json::build_dcrf_url_request,
                                  "[{\"request_id\":\"\",\"device_id\":\" D \",\"url\":\"HTTP://X/\\u00e9\","
                                  "\"method\":\"\",\"src_ip\":\"1.2.3.4\",\"dst_ip\":null,\"sni\":5,"
                                  "\"other\":\"ignored\"}]");
  // The JSON escape for U+00E9 comes back as its two raw UTF-8 bytes, c3 a9, not as an escape.
  EXPECT_EQ(rendered(u),
            "[{\"device_id\":\" D \",\"dst_ip\":null,\"method\":\"\",\"request_id\":\"\",\"sni\":null,"
            "\"src_ip\":\"1.2.3.4\",\"timestamp_ns\":1000,\"url\":\"HTTP://X/\xc3\xa9\"}]");

  // Separates the empty text, which is kept, from a value of the wrong type, which becomes null. A
  // missing key gives an empty string and does not drop the row.
  const record_batch::RecordBatch k = built(batch_json::build_dcrf_generic,
                                  "[{\"key\":\"a\",\"value\":\"\"},{\"key\":\"b\",\"value\":true},"
                                  "{\"value\":\"v\"},{\"key\":\"c\",\"value\":{\"x\":1}}]");
  EXPECT_EQ(rendered(k), "[{\"key\":\"a\",\"value\":\"\"},{\"key\":\"b\",\"value\":null},"
                         "{\"key\":\"\",\"value\":\"v\"},{\"key\":\"c\",\"value\":null}]");
}

// The kind of number decides, not only its value: 5.0 is whole but still gives the default 1000,
// and so does -0. The largest 64-bit value, 18446744073709551615, is kept, while one more no
// longer fits and gives 1000 rather than wrapping to 0.
TEST(Builders, TimestampTakesOnlyNonNegativeIntegers) {
  const struct {
    const char* member;
    uint64_t expected;
  } cases[] = {
      {"0", 0},
      {"5", 5},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 1000},
      {"-1", 1000},
      {"-0", 1000},
      {"1.5", 1000},
      {"5.0", 1000},
      {"1000.0", 1000},
      {"1e3", 1000},
      {"\"5\"", 1000},
      {"null", 1000},
      {"true", 1000},
      {"[5]", 1000},
  };
  for (const auto& c : cases) {
    // The member is spliced in unquoted, so the parser sees the number exactly as written in the
    // table.
    const std::string text = std::string("[{\"timestamp_ns\":") + c.member + "}]";
    for (auto* builder : {&batch_json::build_dcrf_url_request, &batch_json::build_dcrf_classification_result}) {
      const record_batch::RecordBatch b = built(builder, text);
      const auto* ts = b.column_by_name("timestamp_ns")->as<record_batch::UInt64Column>();
      ASSERT_NE(ts, nullptr);
      EXPECT_EQ(ts->get(0), std::optional<uint64_t>(c.expected)) << c.member;
    }
  }
}

// Bypasses the parser, so the builder has to judge a signed integer by its value: 42 is kept and
// -3 is replaced by 1000.
TEST(Builders, TimestampFromProgramBuiltValues) {
  // Values the program builds itself carry signed integers for positive literals.
  json rows = json::array({json{{"timestamp_ns", 42}}, json{{"timestamp_ns", -3}}});
  const auto b = batch_json::build_dcrf_url_request(rows);
  ASSERT_TRUE(b.ok());
  const auto* ts = b->column_by_name("timestamp_ns")->as<record_batch::UInt64Column>();
  EXPECT_EQ(ts->value(0), 42u);
  EXPECT_EQ(ts->value(1), 1000u);
}

// Integers are accepted here and converted to double, unlike strings and booleans, which give
// null. 18446744073709551615 has no exact double, so it rounds to 2 to the power 64 and is written
// as 1.8446744073709552e+19.
TEST(Builders, ConfidenceTakesAnyNumber) {
  const struct {
    const char* member;
    std::optional<double> expected;
    const char* written;
  } cases[] = {
      {"1", 1.0, "1.0"},
      {"-2", -2.0, "-2.0"},
      {"-0", -0.0, "-0.0"},
      {"0", 0.0, "0.0"},
      {"0.95", 0.95, "0.95"},
      {"18446744073709551615", 18446744073709551615.0, "1.8446744073709552e+19"},
      {"1e16", 1e16, "1e+16"},
      {"true", std::nullopt, "null"},
      {"\"0.9\"", std::nullopt, "null"},
      {"null", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    const record_batch::RecordBatch b =
        built(batch_json::build_dcrf_classification_result, std::string("[{\"confidence\":") + c.member + "}]");
    const auto* col = b.column_by_name("confidence")->as<record_batch::Float64Column>();
    ASSERT_NE(col, nullptr);
    const auto v = col->get(0);
    // Both sides must agree on null before either optional is read.
    ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.member;
    if (v) {
      EXPECT_EQ(*v, *c.expected) << c.member;
      // The sign needs its own check, because -0.0 == 0.0 is true and the comparison above would
      // accept a lost minus.
      EXPECT_EQ(std::signbit(*v), std::signbit(*c.expected)) << c.member;
    }
    const json rows = batch_json::batch_to_json(b);
    // Whole numbers are written with a trailing .0, so they still read as floating-point values
    // afterwards.
    EXPECT_EQ(json_write::to_json(rows[0]["confidence"]), c.written) << c.member;
  }
}

// Enough rows to make the column storage grow repeatedly, with nulls and texts of 0 to 49 bytes
// mixed. Row 50 holds an empty text and row 51 a null, so a shifted offset or null mark would show
// up.
TEST(Builders, ManyRowsGrowColumns) {
  json rows = json::array();
  for (int i = 0; i < 2500; ++i) {
    rows.push_back(json{{"key", "k" + std::to_string(i)},
                        {"value", i % 3 == 0 ? json(nullptr) : json(std::string(i % 50, 'v'))}});
  }
  const auto b = batch_json::build_dcrf_generic(rows);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->num_rows(), 2500u);
  // Columns are taken by position, which relies on key coming first and value second in the
  // schema.
  const auto* key = b->column(0)->as<record_batch::StringColumn>();
  const auto* value = b->column(1)->as<record_batch::StringColumn>();
  for (size_t i = 0; i < 2500; ++i) {
    EXPECT_EQ(key->value(i), "k" + std::to_string(i));
    if (i % 3 == 0) EXPECT_TRUE(value->is_null(i));
    else EXPECT_EQ(value->value(i), std::string(i % 50, 'v'));
  }
}

// A missing item and an empty string must stay distinct: the second cell is null, the third is a
// text of length zero.
TEST(ColumnFunctions, OptionalItemsBecomeNullCells) {
  std::vector<std::optional<std::string>> texts = {"a", std::nullopt, ""};
  const auto s = batch_json::build_string_array(texts);
  ASSERT_EQ(s->type(), DataType::Utf8);
  ASSERT_EQ(s->size(), 3u);
  const auto* sc = s->as<record_batch::StringColumn>();
  EXPECT_EQ(sc->get(0), std::optional<std::string_view>("a"));
  EXPECT_EQ(sc->get(1), std::nullopt);
  EXPECT_EQ(sc->get(2), std::optional<std::string_view>(""));

  const auto u = batch_json::build_uint64_array({std::nullopt, 7, 18446744073709551615u});
  ASSERT_EQ(u->type(), DataType::UInt64);
  const auto* uc = u->as<record_batch::UInt64Column>();
  EXPECT_EQ(uc->get(0), std::nullopt);
  EXPECT_EQ(uc->get(1), std::optional<uint64_t>(7));
  EXPECT_EQ(uc->get(2), std::optional<uint64_t>(18446744073709551615u));

  // No items give a column of length zero, not a null pointer.
  EXPECT_EQ(batch_json::build_string_array({})->size(), 0u);
  EXPECT_EQ(batch_json::build_uint64_array({})->size(), 0u);
}

// A batch of every column type the writer has to handle, one row of values and
// one row of nulls.
TEST(BatchToJson, CellTypes) {
  record_batch::BooleanBuilder b;
  b.append(true);
  b.append_null();
  record_batch::UInt32Builder u32;
  // Above the largest signed 32-bit value, 2147483647, so a signed conversion on the way would
  // show as a negative number.
  u32.append(4000000000u);
  u32.append_null();
  record_batch::UInt64Builder u64;
  u64.append(18446744073709551615u);
  u64.append_null();
  record_batch::Float64Builder f;
  f.append(1.0);
  f.append_null();
  record_batch::StringBuilder s;
  // The quote must be escaped, while the byte ff, which is not valid UTF-8, must pass through
  // unchanged in both renderings.
  s.append(std::string_view("a\"\xff"));
  s.append_null();
  // From here on both rows hold real values. The UInt16, Binary, Int64 and LargeUtf8 columns are
  // nevertheless expected as null, because the rendering gives null for these types whatever the
  // cell holds.
  record_batch::UInt16Builder u16;
  u16.append(7);
  u16.append(8);
  record_batch::StringBuilder bin(DataType::Binary);
  bin.append(std::string_view("xy"));
  bin.append(std::string_view("z"));
  record_batch::Int64Builder i64;
  i64.append(-1);
  i64.append(2);
  record_batch::StringBuilder large(DataType::LargeUtf8);
  large.append(std::string_view("l"));
  large.append(std::string_view("m"));
  auto schema = record_batch::make_schema({{"b", DataType::Boolean}, {"u32", DataType::UInt32}, {"u64", DataType::UInt64},
                                 {"f", DataType::Float64}, {"s", DataType::Utf8}, {"u16", DataType::UInt16},
                                 {"bin", DataType::Binary}, {"i64", DataType::Int64},
                                 {"large", DataType::LargeUtf8}});
  // The finished columns must stand in the same order as the schema's fields, since they are
  // matched by position.
  auto batch = record_batch::RecordBatch::make(schema, {b.finish(), u32.finish(), u64.finish(), f.finish(), s.finish(),
                                              u16.finish(), bin.finish(), i64.finish(), large.finish()});
  ASSERT_TRUE(batch.ok()) << batch.error().text;
  EXPECT_EQ(rendered(*batch),
            "[{\"b\":true,\"bin\":null,\"f\":1.0,\"i64\":null,\"large\":null,\"s\":\"a\\\"\xff\","
            "\"u16\":null,\"u32\":4000000000,\"u64\":18446744073709551615},"
            "{\"b\":null,\"bin\":null,\"f\":null,\"i64\":null,\"large\":null,\"s\":null,"
            "\"u16\":null,\"u32\":null,\"u64\":null}]");
}

// JSON has no form for NaN or the infinities, so these cells are written as null although the
// column holds a value.
TEST(BatchToJson, FloatCells) {
  const struct {
    double value;
    const char* written;
  } cases[] = {
      {1.0, "1.0"},
      {0.95, "0.95"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  record_batch::Float64Builder f;
  std::string expected = "[";
  for (const auto& c : cases) {
    f.append(c.value);
    // A length of 1 means only the opening bracket is there, so the first row gets no comma before
    // it.
    if (expected.size() > 1) expected += ",";
    expected += std::string("{\"v\":") + c.written + "}";
  }
  expected += "]";
  auto batch = record_batch::RecordBatch::make(record_batch::make_schema({{"v", DataType::Float64}}), {f.finish()});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(rendered(*batch), expected);
}

// Columns may share a name but a JSON object holds one member for it. Assigning in column order
// leaves "second" in a, and the direct text must drop the first column to match.
TEST(BatchToJson, LaterFieldOfOneNameWins) {
  record_batch::StringBuilder a1, b, a2;
  a1.append(std::string_view("first"));
  b.append(std::string_view("b"));
  a2.append(std::string_view("second"));
  auto batch = record_batch::RecordBatch::make(
      record_batch::make_schema({{"a", DataType::Utf8}, {"b", DataType::Utf8}, {"a", DataType::Utf8}}),
      {a1.finish(), b.finish(), a2.finish()});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(rendered(*batch), "[{\"a\":\"second\",\"b\":\"b\"}]");
}

// The schema starts with request_id, yet blake3_hash comes first in the text: the order follows
// member names, not fields.
TEST(BatchToJson, BlockDecisionMemberOrder) {
  auto schema = record_batch::make_schema({{"request_id", DataType::Utf8, false}, {"url", DataType::Utf8, false},
                                 {"decision", DataType::Utf8, false}, {"category", DataType::Utf8, true},
                                 {"tier", DataType::Utf8, true}, {"reason", DataType::Utf8, true},
                                 {"timestamp_ns", DataType::UInt64, false},
                                 {"blake3_hash", DataType::Utf8, false}});
  // A list holding just nullopt makes a column of one null cell. An empty list would make a column
  // of length zero, which would not match the single row of the others.
  auto batch = record_batch::RecordBatch::make(
      schema, {batch_json::build_string_array({"r1"}), batch_json::build_string_array({"x"}),
               batch_json::build_string_array({"allow"}), batch_json::build_string_array({std::nullopt}),
               batch_json::build_string_array({"blocklist"}), batch_json::build_string_array({std::nullopt}),
               batch_json::build_uint64_array({1000}), batch_json::build_string_array({"h"})});
  ASSERT_TRUE(batch.ok()) << batch.error().text;
  EXPECT_EQ(rendered(*batch),
            "[{\"blake3_hash\":\"h\",\"category\":null,\"decision\":\"allow\",\"reason\":null,"
            "\"request_id\":\"r1\",\"tier\":\"blocklist\",\"timestamp_ns\":1000,\"url\":\"x\"}]");
}

// The rendered rows go straight back into the builder as a tree, so its output must be acceptable
// as its input. The evidence_json member is a text that happens to contain JSON and has to stay a
// string.
TEST(BatchToJson, RoundTripThroughBuilder) {
  const char* text =
      "[{\"request_id\":\"r\",\"url\":\"u\",\"tier\":\"ml\",\"category\":\"news\",\"confidence\":0.5,"
      "\"evidence_json\":\"{\\\"a\\\":1}\",\"timestamp_ns\":7,\"blake3_hash\":\"h\"}]";
  const record_batch::RecordBatch first = built(batch_json::build_dcrf_classification_result, text);
  const json rows = batch_json::batch_to_json(first);
  const auto second = batch_json::build_dcrf_classification_result(rows);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(rendered(*second), rendered(first));
  // The literal is needed as well, since a value lost in the first build would be missing from
  // both sides of the comparison above.
  EXPECT_EQ(rendered(first),
            "[{\"blake3_hash\":\"h\",\"category\":\"news\",\"confidence\":0.5,\"evidence_json\":\"{\\\"a\\\":1}\","
            "\"request_id\":\"r\",\"tier\":\"ml\",\"timestamp_ns\":7,\"url\":\"u\"}]");
}

}  // namespace

}  // namespace brindlewick
