/*
 * Feeds whole batches to the inventory module and compares each output row with a constant
 * inventory text and with a hash recomputed from that text plus a tail for time and secret. A
 * recomputed hash would follow any change in row_hash, so two fixed digests are checked as well.
 * Other cases cover refused columns, the schema of an empty result and null cells with a value
 * beneath them. The tests share constants and helpers but no state, so they can run in any order.
 */
#include "device-mdm-sync/device_mdm_sync.h"

#include <tuple>

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "test_support/column_errors.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Text = std::optional<std::string>;

// The two vectors pair up by index, so callers pass equal lengths; a nullopt time becomes a null
// cell, which is why that field is declared nullable.
record_batch::RecordBatch secrets(const std::vector<Text>& ids, const std::vector<std::optional<uint64_t>>& times) {
  record_batch::UInt64Builder ts;
  for (const auto& t : times) ts.append(t);
  return test_fixture::batch(
      {test_fixture::utf8("secret_id", ids), {{"last_rotated_ms", record_batch::DataType::UInt64, true}, ts.finish()}});
}

// The order here is the order the output rows must follow, and each string is also the start of
// the hash text, so an edit moves both checks at once.
const char* const kDeviceTexts[3] =  // device_id|hostname|mac_addr|ip_addr|os_type|mdm_platform
    {"device-001|chromebook-01|AA:BB:CC:DD:EE:01|192.168.1.10|chromeos|google",
     "device-002|chromebook-02|AA:BB:CC:DD:EE:02|192.168.1.11|chromeos|google",
     "device-003|ipad-01|AA:BB:CC:DD:EE:03|192.168.1.12|ipados|apple"};

// A null in one of the six columns makes value() throw, so it fails the test instead of joining as
// an empty text.
std::string row_texts(const record_batch::RecordBatch& b, size_t row) {
  std::string joined;
  for (const char* c : {"device_id", "hostname", "mac_addr", "ip_addr", "os_type", "mdm_platform"}) {
    if (!joined.empty()) joined += '|';
    joined += text(b, c, row).value();
  }
  return joined;
}

TEST(DeviceMdmSync, ColumnErrorsInOrder) {
  test_fixture::expect_column_errors(device_mdm_sync::process, secrets({"k"}, {7}));
  // The float 7.0 would convert to 7 exactly and is still refused: the column type decides, not
  // the value.
  auto as_float = test_fixture::batch({test_fixture::utf8("secret_id", {"k"}), test_fixture::float64("last_rotated_ms", {7.0})});
  auto out = device_mdm_sync::process(as_float);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "last_rotated_ms not UInt64");
  // A narrower unsigned type is not widened either, although 7 fits in both.
  record_batch::UInt32Builder u32;
  u32.append(7);
  out = device_mdm_sync::process(
      test_fixture::batch({test_fixture::utf8("secret_id", {"k"}), {{"last_rotated_ms", record_batch::DataType::UInt32, false}, u32.finish()}}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "last_rotated_ms not UInt64");
}

TEST(DeviceMdmSync, NoRowsGiveAnEmptyDeviceBatch) {
  auto out = device_mdm_sync::process(secrets({}, {}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->num_rows(), 0u);
  // DeviceRecord: names, types and nullability in order.
  using record_batch::DataType;
  // Only the identifier and the hash are declared as never null; the comparison is of whole
  // vectors, so a reordered column fails too.
  const std::vector<std::tuple<std::string, DataType, bool>> expected = {
      {"device_id", DataType::Utf8, false},    {"hostname", DataType::Utf8, true},
      {"mac_addr", DataType::Utf8, true},      {"ip_addr", DataType::Utf8, true},
      {"os_type", DataType::Utf8, true},       {"mdm_platform", DataType::Utf8, true},
      {"enrolled_ts", DataType::UInt64, true}, {"blake3_hash", DataType::Utf8, false}};
  std::vector<std::tuple<std::string, DataType, bool>> fields;
  for (const auto& f : out->schema().fields) fields.emplace_back(f.name, f.type, f.nullable);
  EXPECT_EQ(fields, expected);
}

TEST(DeviceMdmSync, EveryInputRowListsTheInventory) {
  // An absent time leaves its field empty, so "||k" must differ from the "|0|k" of time zero. The
  // last case shows the largest time written in full and a secret with a bar joined as it is.
  const struct {
    Text secret;
    std::optional<uint64_t> time;
    std::string hashed_tail;  // what follows the six texts in the hash text
  } cases[] = {
      {"k", 7, "|7|k"},
      {"k", 0, "|0|k"},
      {"k", std::nullopt, "||k"},
      {"", 7, "|7|"},
      {std::nullopt, 7, "|7|"},  // a null secret reads as the text beneath it
      {"a|b", 18446744073709551615u, "|18446744073709551615|a|b"},
  };
  std::vector<Text> ids;
  std::vector<std::optional<uint64_t>> times;
  for (const auto& c : cases) {
    ids.push_back(c.secret);
    times.push_back(c.time);
  }
  auto out = device_mdm_sync::process(secrets(ids, times));
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->num_rows(), 3 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (size_t d = 0; d < 3; ++d) {
      // Each input row owns three consecutive output rows: input 1 gives rows 3, 4 and 5.
      const size_t row = 3 * i + d;
      SCOPED_TRACE(row);
      EXPECT_EQ(row_texts(*out, row), kDeviceTexts[d]);
      EXPECT_EQ(test_fixture::unsigned64(*out, "enrolled_ts", row), cases[i].time);
      EXPECT_EQ(text(*out, "blake3_hash", row),
                row_hash::blake3_hex(std::string(kDeviceTexts[d]) + cases[i].hashed_tail));
    }
  }
}

TEST(DeviceMdmSync, KnownDigests) {
  const auto rows = device_mdm_sync::compute_mdm_sync("k", 7);
  // b3sum of "device-001|chromebook-01|AA:BB:CC:DD:EE:01|192.168.1.10|chromeos|google|7|k".
  EXPECT_EQ(rows[0].blake3_hash, "a1afb9715728bbf0ed83e391bb747a1c851766c4dbb3ca1bd77673bd3a818b1a");
  EXPECT_EQ(rows[2].device_id, "device-003");
  // b3sum of "device-003|ipad-01|AA:BB:CC:DD:EE:03|192.168.1.12|ipados|apple||".
  EXPECT_EQ(device_mdm_sync::compute_mdm_sync("", std::nullopt)[2].blake3_hash,
            "173a8865b711b93f5073f75d4b97b2633764e77b45e7d347a54668e6169ec4f9");
}

TEST(DeviceMdmSync, SecretsChangeOnlyTheHashes) {
  // Both rows have time 5, so the secret is the only difference between row d and row d + 3, which
  // describe the same device.
  auto out = device_mdm_sync::process(secrets({"s1", "s2"}, {5, 5}));
  ASSERT_TRUE(out.ok()) << out.error().text;
  for (size_t d = 0; d < 3; ++d) {
    EXPECT_EQ(row_texts(*out, d), row_texts(*out, d + 3));
    EXPECT_NE(text(*out, "blake3_hash", d), text(*out, "blake3_hash", d + 3));
  }
}

TEST(DeviceMdmSync, SecretReadsBeneathItsNullTimeKeepsItsNull) {
  // Both cells are null with "k" and 7 beneath. The hash text must be "||k": the secret is read
  // through its null flag, the time is not.
  auto in = test_fixture::batch({test_fixture::utf8_null_over("secret_id", {"k"}, {0}),
                            test_fixture::uint64_null_over("last_rotated_ms", {7}, {0})});
  auto out = device_mdm_sync::process(in);
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(test_fixture::unsigned64(*out, "enrolled_ts", 0), std::nullopt);
  EXPECT_EQ(text(*out, "blake3_hash", 0), row_hash::blake3_hex(std::string(kDeviceTexts[0]) + "||k"));
}

}  // namespace

}  // namespace brindlewick
