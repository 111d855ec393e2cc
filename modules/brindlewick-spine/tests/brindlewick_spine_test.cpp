/*
 * Exercises the registry, the count parser and process() with small batches and compares what
 * comes out. Row tests describe their input as Request values, requests() turns these into
 * columns, and run() calls process() and reads the result back as Row values. Tests about data
 * beneath null cells, column types and zero rows work on batches directly, because Request and Row
 * cannot express those cases. Expected hashes are literals; the hashed text is the output row's
 * fields joined without separators, in column order: key, value, target, the two flags, the time.
 */
#include "brindlewick-spine/brindlewick_spine.h"

#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using Text = std::optional<std::string>;

// One input row. A disengaged Text becomes a null cell, which is not the same input as an empty
// text. Tests fill the fields by position, so their order matters; the defaults let a test give
// only key and value.
struct Request {
  Text key;
  Text value;
  Text route_target = "";
  uint64_t timestamp_ns = 1000;
};

// Turns rows into columns. The four vectors grow together and so keep equal lengths; an empty list
// gives four empty columns, which the zero-row test relies on.
record_batch::RecordBatch requests(const std::vector<Request>& rows) {
  std::vector<Text> key, value, target;
  std::vector<uint64_t> ts;
  for (const auto& r : rows) {
    key.push_back(r.key);
    value.push_back(r.value);
    target.push_back(r.route_target);
    ts.push_back(r.timestamp_ns);
  }
  return test_fixture::batch({test_fixture::utf8("key", key), test_fixture::utf8("value", value),
                         test_fixture::utf8("route_target", target), test_fixture::uint64("timestamp_ns", ts)});
}

// One output row. Only value is optional, because it is the only output cell that may be null; a
// null input key or target comes out as empty text.
struct Row {
  std::string key;
  Text value;
  std::string route_target;
  bool routed;
  bool healthy;
  uint64_t timestamp_ns;
  std::string blake3_hash;
  // Equality compares exactly what is tied here, so a new field must be added to this list or two
  // differing rows would still compare equal.
  auto tie() const { return std::tie(key, value, route_target, routed, healthy, timestamp_ns, blake3_hash); }
  bool operator==(const Row& o) const { return tie() == o.tie(); }
};

// Uses EXPECT and an empty return because gtest's ASSERT macros need a function returning void. A
// failed batch therefore yields no rows, and callers that index the result must first assert its
// size.
std::vector<Row> run(const std::vector<Request>& rows) {
  auto out = brindlewick_spine::process(requests(rows));
  EXPECT_TRUE(out.ok());
  if (!out.ok()) return {};
  const auto& b = *out;
  EXPECT_EQ(test_fixture::field_names(b), (std::vector<std::string>{"key", "value", "route_target", "routed", "healthy",
                                                               "timestamp_ns", "blake3_hash"}));
  const auto* routed = b.column_by_name("routed")->as<record_batch::BooleanColumn>();
  const auto* healthy = b.column_by_name("healthy")->as<record_batch::BooleanColumn>();
  std::vector<Row> result;
  for (size_t i = 0; i < b.num_rows(); ++i)
    result.push_back({*test_fixture::text(b, "key", i), test_fixture::text(b, "value", i), *test_fixture::text(b, "route_target", i),
                      routed->value(i), healthy->value(i), *test_fixture::unsigned64(b, "timestamp_ns", i),
                      *test_fixture::text(b, "blake3_hash", i)});
  return result;
}

TEST(Spine, RegistryIsBuiltOnceWithSixHealthyModules) {
  const auto& r = brindlewick_spine::registry();
  // Compares addresses, not contents: a second call must return the same object, not an equal
  // copy.
  EXPECT_EQ(&r, &brindlewick_spine::registry());
  const brindlewick_spine::Registry expected = {
      {"net-dns-intercept", true}, {"net-https-inspect", true}, {"net-traffic-log", true},
      {"blocklist-lookup", true},  {"classify-llm", true},      {"decide-block", true},
  };
  EXPECT_EQ(r, expected);
  const brindlewick_spine::Registry* seen = nullptr;
  // join() finishes the thread before `seen` is read, so the plain pointer needs no atomic or
  // lock.
  std::thread([&] { seen = &brindlewick_spine::registry(); }).join();
  EXPECT_EQ(seen, &r);
}

TEST(Spine, HealthCheckCount) {
  // The two long numbers sit on either side of the limit: 18446744073709551615 is the largest
  // 64-bit value, and one more no longer fits. Leading zeros do not count against it, so "06" is
  // 6.
  const std::vector<std::pair<Text, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"00", 0},
      {"+0", 0},
      {"6", 6},
      {"1", 1},
      {"+6", 6},
      {"06", 6},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901", std::nullopt},  // 21 digits
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++6", std::nullopt},
      {" 6", std::nullopt},
      {"6 ", std::nullopt},
      {"6a", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa6", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& [text, n] : cases) {
    SCOPED_TRACE(text.value_or("<null>"));
    // Null and empty text are passed as different inputs although both give nullopt. The view
    // borrows from `text`, which outlives the call.
    EXPECT_EQ(brindlewick_spine::health_check_count(text ? std::optional<std::string_view>(*text) : std::nullopt), n);
  }
}

TEST(Spine, HealthCheckRows) {
  // Only a count of 0 is unhealthy; unusable counts fall back to the registry's size.
  const std::vector<std::pair<Text, bool>> cases = {
      {"0", false},  {"+0", false}, {"00", false}, {"6", true},   {"1", true},
      {"+6", true},  {"06", true},  {std::nullopt, true},         {"", true},
      {"+", true},   {"-1", true},  {"abc", true}, {"123456789012345678901", true},
  };
  std::vector<Request> in;
  // The target is a registered module, so routed=false below can only come from the health-check
  // branch and not from a lookup that found nothing.
  for (const auto& c : cases) in.push_back({"health_check", c.first, "classify-llm", 9});
  const auto out = run(in);
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first.value_or("<null>"));
    EXPECT_EQ(out[i].healthy, cases[i].second);
    // The count is replaced by the verdict in the output, so "6" comes back as "healthy=true".
    EXPECT_EQ(out[i].value, cases[i].second ? "healthy=true" : "healthy=false");
    EXPECT_FALSE(out[i].routed);  // no lookup of the target on a health check
    EXPECT_EQ(out[i].route_target, "classify-llm");
  }
  // b3sum("health_checkhealthy=falseclassify-llmfalsefalse9")
  EXPECT_EQ(out[0].blake3_hash, "e4c198873bfa95684b9a2321c475bd662294ee23f17aa3ae2e0dc405d9ad90d7");
}

// Compares a whole row at once. The empty target adds nothing to the hashed text, so the verdict
// is followed directly by the two flags.
TEST(Spine, TheHealthEndpointRow) {
  // b3sum("health_checkhealthy=truefalsetrue1000")
  EXPECT_EQ(run({{"health_check", "6", "", 1000}}),
            (std::vector<Row>{{"health_check", "healthy=true", "", false, true, 1000,
                               "3fe9c2a510e7c21d0b8febfdf6ab0d1806eb5b3bcdbf2c1ee4062baa9f762c7c"}}));
}

TEST(Spine, RoutingRows) {
  struct Case {
    Request in;
    bool routed, healthy;
  };
  // Names match byte for byte: an underscore, another case or a trailing blank is enough to miss.
  // The two flags agree in each case because all six registered modules are healthy.
  const std::vector<Case> cases = {
      {{"route", "v", "decide-block"}, true, true},
      {{"route", "v", "net-traffic-log"}, true, true},
      {{"route", "v", "decide_block"}, false, false},
      {{"route", "v", "DECIDE-BLOCK"}, false, false},
      {{"route", "v", "decide-block "}, false, false},
      {{"route", "v", ""}, false, false},
      {{"route", "v", std::nullopt}, false, false},  // a null target reads as ""
      {{"Health_check", "0", "decide-block"}, true, true},   // not a health check: other case
      {{"health_check ", "0", "decide-block"}, true, true},  // nor with a trailing blank
      {{std::nullopt, "x", "classify-llm"}, true, true},
  };
  std::vector<Request> in;
  for (const auto& c : cases) in.push_back(c.in);
  const auto out = run(in);
  ASSERT_EQ(out.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].routed, cases[i].routed);
    EXPECT_EQ(out[i].healthy, cases[i].healthy);
    EXPECT_EQ(out[i].value, cases[i].in.value);  // copied, "0" included
    // A null key is flattened to empty text, while a null value would stay null.
    EXPECT_EQ(out[i].key, cases[i].in.key.value_or(""));
    EXPECT_EQ(out[i].route_target, cases[i].in.route_target.value_or(""));
  }
}

// The two rows are identical, so equal results also show that neither the row's position nor the
// row before it enters the hash.
TEST(Spine, NullValueStaysNullAndHashesAsEmpty) {
  const auto out = run({{"route", std::nullopt, "decide-block", 5}, {"route", std::nullopt, "decide-block", 5}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, std::nullopt);
  // b3sum("routedecide-blocktruetrue5")
  EXPECT_EQ(out[0].blake3_hash, "5f47e14c4e02392c6e3dbfd03d69f78711d8c2264bde604a14f6dedb38c3a4ee");
  EXPECT_EQ(out[0], out[1]);
}

TEST(Spine, NullKeyTargetAndTimeReadAsEmptyAndZeroWhateverLiesBeneath) {
  // A batch made elsewhere may keep a text or a number beneath a null cell: the null
  // key is not a health check, the null target routes nowhere and the null time is 0.
  auto r = brindlewick_spine::process(test_fixture::batch({test_fixture::utf8_null_over("key", {"health_check"}, {0}),
                                                      test_fixture::utf8("value", {"v"}),
                                                      test_fixture::utf8_null_over("route_target", {"decide-block"}, {0}),
                                                      test_fixture::uint64_null_over("timestamp_ns", {77}, {0})}));
  ASSERT_TRUE(r.ok());
  const auto* routed = r->column_by_name("routed")->as<record_batch::BooleanColumn>();
  const auto* healthy = r->column_by_name("healthy")->as<record_batch::BooleanColumn>();
  EXPECT_EQ(test_fixture::text(*r, "key", 0), "");
  // Had the text beneath the null key been read, this row would be a health check: "v" is no
  // count, the registry's size of 6 would stand in, and the value would be "healthy=true".
  EXPECT_EQ(test_fixture::text(*r, "value", 0), "v");
  EXPECT_EQ(test_fixture::text(*r, "route_target", 0), "");
  EXPECT_FALSE(routed->value(0));
  EXPECT_FALSE(healthy->value(0));
  EXPECT_EQ(test_fixture::unsigned64(*r, "timestamp_ns", 0), 0u);
  // b3sum("vfalsefalse0")
  EXPECT_EQ(test_fixture::text(*r, "blake3_hash", 0), "d5fd79b284ecdbbda5c6577c7e45c84a3214d24880af75db9d548891b4bf2e77");
}

TEST(Spine, ColumnsAreFoundByNameAndChecked) {
  test_fixture::expect_column_errors(brindlewick_spine::process, requests({{"health_check", "6"}}));

  // Order in the batch does not matter, and extra columns are ignored.
  auto r = brindlewick_spine::process(
      test_fixture::batch({test_fixture::uint64("timestamp_ns", {1000}), test_fixture::utf8("extra", {"x"}),
                      test_fixture::utf8("route_target", {""}), test_fixture::utf8("value", {"6"}),
                      test_fixture::utf8("key", {"health_check"})}));
  ASSERT_TRUE(r.ok());
  // The same hash as in the health endpoint test, so neither the column order nor the extra column
  // enters it.
  EXPECT_EQ(test_fixture::text(*r, "blake3_hash", 0), "3fe9c2a510e7c21d0b8febfdf6ab0d1806eb5b3bcdbf2c1ee4062baa9f762c7c");

  // A text column with 64-bit offsets is not Utf8; a UInt32 time is not UInt64.
  auto large = test_fixture::columns_without(requests({{"k", "v"}}), "route_target");
  // Index 2 is where requests() puts route_target, so the column differs from a valid one in its
  // type and not in its place.
  large.insert(large.begin() + 2, test_fixture::utf8("route_target", {""}, record_batch::DataType::LargeUtf8));
  r = brindlewick_spine::process(test_fixture::batch(large));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "route_target not Utf8");
  record_batch::UInt32Builder u32;
  u32.append(1000);
  auto narrow = test_fixture::columns_without(requests({{"k", "v"}}), "timestamp_ns");
  // 1000 fits both integer widths, so it is the column's type that is refused and not its number.
  narrow.push_back({{"timestamp_ns", record_batch::DataType::UInt32, false}, u32.finish()});
  r = brindlewick_spine::process(test_fixture::batch(narrow));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "timestamp_ns not UInt64");
}

// No rows is a success, not an error. The schema is compared by address, so the batch must carry
// the shared schema object itself.
TEST(Spine, ZeroRowsGiveTheFullShape) {
  auto r = brindlewick_spine::process(requests({}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->num_rows(), 0u);
  EXPECT_EQ(&r->schema(), brindlewick_spine::spine_row_schema().get());
}

}  // namespace

}  // namespace brindlewick
