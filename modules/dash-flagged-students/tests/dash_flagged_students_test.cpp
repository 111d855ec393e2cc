/*
 * Feeds decision rows through process() and compares devices, counts, latest block times and
 * scores, then the digests, the schema and the column errors. decisions() builds the input batch,
 * flagged() runs the module and unpacks its rows into tuples, and blocks() makes blocked requests
 * for one device. Scores are compared for exact equality, because their text goes into the digest
 * and a difference in the last bit could change it.
 */
#include "dash-flagged-students/dash_flagged_students.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;

// One input row; an empty optional stands for a null cell.
struct Row {
  std::optional<std::string> request_id;
  std::optional<std::string> decision;
  uint64_t timestamp_ns;
};

// Splits the rows into one vector per column. The ignored "url" column repeats the identifiers
// simply to have the right length.
record_batch::RecordBatch decisions(const std::vector<Row>& rows) {
  std::vector<std::optional<std::string>> ids, verdicts;
  std::vector<uint64_t> times;
  for (const auto& r : rows) {
    ids.push_back(r.request_id);
    verdicts.push_back(r.decision);
    times.push_back(r.timestamp_ns);
  }
  // Columns in another order than they are looked up, with one the module ignores.
  return test_fixture::batch({test_fixture::uint64("timestamp_ns", times), test_fixture::utf8("url", ids),
                         test_fixture::utf8("decision", verdicts), test_fixture::utf8("request_id", ids)});
}

// (device_id, block_count, last_block_ts, risk_score) per output row.
using Flagged = std::tuple<std::string, uint32_t, uint64_t, double>;

// Leaves out student_id and the digest, which have tests of their own. The text and number cells
// are dereferenced, so they must not be null.
std::vector<Flagged> flagged(const std::vector<Row>& rows) {
  auto out = dash_flagged_students::process(decisions(rows));
  EXPECT_TRUE(out);
  std::vector<Flagged> result;
  // The empty list equals what the cases without flagged devices expect, so for those it is the
  // check above that makes an error result fail the test.
  if (!out) return result;
  const auto* count = out->column_by_name("block_count")->as<record_batch::UInt32Column>();
  for (size_t i = 0; i < out->num_rows(); ++i)
    result.emplace_back(*text(*out, "device_id", i), count->value(i), *test_fixture::unsigned64(*out, "last_block_ts", i),
                        *test_fixture::number(*out, "risk_score", i));
  return result;
}

// The index goes after the colon, so the request identifiers differ while the device stays the
// same: three blocks of "dev" are dev:0, dev:1 and dev:2 at times 100, 101 and 102.
std::vector<Row> blocks(const std::string& device, int n) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) rows.push_back({device + ":" + std::to_string(i), "block", uint64_t(100 + i)});
  return rows;
}

TEST(FlaggedStudents, CountsPerDeviceInByteOrder) {
  struct Case { const char* name; std::vector<Row> rows; std::vector<Flagged> expected; };
  // In the colon case, "a:1", "a:2:x" and "a" merge into device "a" with 3 blocks, latest time 5
  // and score 3 / 10 = 0.3, while "ab" stays separate. In the null case, the missing identifier
  // counts for the empty device, but the missing decision is not "block", so "b" does not appear.
  // The byte C3 sorts after the ASCII letters because bytes compare as unsigned.
  const std::vector<Case> cases = {
      {"no rows", {}, {}},
      {"only allows and other spellings of block",
       {{"a:1", "allow", 1}, {"a:2", "Block", 2}, {"a:3", "block ", 3}, {"a:4", "unknown", 4}}, {}},
      {"the part before the first colon is the device",
       {{"a:1", "block", 5}, {"a:2:x", "block", 3}, {"a", "block", 4}, {"ab:1", "block", 1}},
       {{"a", 3, 5, 0.3}, {"ab", 1, 1, 0.1}}},
      {"a leading colon is the empty device, which sorts first",
       {{"z:1", "block", 1}, {":x", "block", 7}}, {{"", 1, 7, 0.1}, {"z", 1, 1, 0.1}}},
      {"bytes, not numbers: d10 before d2; a prefix first; UTF-8 after ASCII",
       {{"d2", "block", 1}, {"\xC3\xA9", "block", 1}, {"d10", "block", 1}, {"d", "block", 1}, {"D", "block", 1}},
       {{"D", 1, 1, 0.1}, {"d", 1, 1, 0.1}, {"d10", 1, 1, 0.1}, {"d2", 1, 1, 0.1}, {"\xC3\xA9", 1, 1, 0.1}}},
      {"latest block only: a later allow does not move it",
       {{"a:1", "block", 5}, {"a:2", "block", 3}, {"a:3", "allow", 9}}, {{"a", 2, 5, 0.2}}},
      {"a block at time 0 still counts", {{"a", "block", 0}}, {{"a", 1, 0, 0.1}}},
      {"null cells read as the empty text",
       {{std::nullopt, "block", 2}, {"b", std::nullopt, 3}}, {{"", 1, 2, 0.1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(flagged(c.rows), c.expected) << c.name;
}

TEST(FlaggedStudents, RiskScoreAndDigest) {
  // blocks, risk score, digest pre-image ("dev" + count + shortest risk text).
  struct Case { int blocks; double risk; const char* pre_image; };
  // A score of 1 is written without a fraction, so ten blocks hash "dev", "10" and "1". For
  // twelve, 12 / 10 is capped at 1 but the count is not, which gives "dev121". The times of the
  // blocks are not part of the pre-image.
  const Case cases[] = {
      {1, 0.1, "dev10.1"}, {3, 0.3, "dev30.3"}, {7, 0.7, "dev70.7"}, {9, 0.9, "dev90.9"},
      {10, 1.0, "dev101"}, {12, 1.0, "dev121"},
  };
  for (const auto& c : cases) {
    auto out = dash_flagged_students::process(decisions(blocks("dev", c.blocks)));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->num_rows(), 1u);
    EXPECT_EQ(*test_fixture::number(*out, "risk_score", 0), c.risk) << c.blocks;
    EXPECT_EQ(text(*out, "blake3_hash", 0), row_hash::blake3_hex(c.pre_image)) << c.blocks;
  }
  // Divided, not multiplied: 3 * 0.1 would be 0.30000000000000004 and change the digest.
  EXPECT_EQ(dash_flagged_students::risk_score(3), 0.3);
  EXPECT_NE(dash_flagged_students::risk_score(3), 3 * 0.1);
  // b3sum of "dev30.3" and "dev121".
  auto three = dash_flagged_students::process(decisions(blocks("dev", 3)));
  EXPECT_EQ(text(*three, "blake3_hash", 0), "ac129c31f2e21be197bcd69afb4517cccfba2077bc2d5382f68c836bfec3f602");
  auto twelve = dash_flagged_students::process(decisions(blocks("dev", 12)));
  EXPECT_EQ(text(*twelve, "blake3_hash", 0), "d4d669f06c4a2bf219d5843480bfa74d6725567683ad928da3b71ffd32c86424");
}

TEST(FlaggedStudents, OutputShape) {
  // Names and types must be the same for an empty result and a filled one; the student_id loop at
  // the end has a row to check only in the second pass.
  for (const auto& rows : {std::vector<Row>{}, blocks("a", 2)}) {
    auto out = dash_flagged_students::process(decisions(rows));
    ASSERT_TRUE(out);
    EXPECT_EQ(test_fixture::field_names(*out), (std::vector<std::string>{"device_id", "student_id", "block_count",
                                                                     "last_block_ts", "risk_score", "blake3_hash"}));
    const auto& f = out->schema().fields;
    // Type and null flag in the order of the output columns. last_block_ts is declared nullable
    // although process() writes a value in every row.
    const std::vector<std::tuple<record_batch::DataType, bool>> types = {
        {record_batch::DataType::Utf8, false},   {record_batch::DataType::Utf8, true},    {record_batch::DataType::UInt32, false},
        {record_batch::DataType::UInt64, true},  {record_batch::DataType::Float64, false}, {record_batch::DataType::Utf8, false}};
    for (size_t i = 0; i < types.size(); ++i)
      EXPECT_EQ(std::tuple(f[i].type, f[i].nullable), types[i]) << f[i].name;
    for (size_t i = 0; i < out->num_rows(); ++i) EXPECT_FALSE(text(*out, "student_id", i)) << "student_id is null";
  }
}

TEST(FlaggedStudents, ColumnErrors) {
  const auto valid = test_fixture::batch({test_fixture::utf8("request_id", {"a:1"}), test_fixture::utf8("decision", {"block"}),
                                     test_fixture::uint64("timestamp_ns", {1})});
  test_fixture::expect_column_errors(dash_flagged_students::process, valid);
  // A key/value batch, as its route hands it.
  auto kv = dash_flagged_students::process(test_fixture::key_values({}));
  ASSERT_FALSE(kv);
  // All three columns are missing from this batch; request_id is the one reported because
  // process() looks it up first.
  EXPECT_EQ(kv.error().text, "no request_id");
}

}  // namespace

}  // namespace brindlewick
