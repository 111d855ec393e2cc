/*
 * Registers devices from lists of settings and checks the resulting row cell by cell, with the
 * hash recomputed from the expected joined text or compared with a fixed digest. Much of it is
 * about the line between null and empty, which the columns keep and the hash drops. The rest pins
 * which inputs are errors, which row wins for a repeated key, and which texts count as an
 * enrolment time.
 */
#include "device-register/device_register.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Text = std::optional<std::string>;
using Settings = std::vector<std::pair<std::string, Text>>;

// Compared as a whole, so both the names and their order are fixed.
const std::vector<std::string> kDeviceFields = {"device_id", "hostname",     "mac_addr",    "ip_addr",
                                                "os_type",   "mdm_platform", "enrolled_ts", "blake3_hash"};

// The settings become rows in the order given, which matters when a key is repeated.
record_batch::BatchResult registered(const Settings& settings) {
  return device_register::process(test_fixture::key_values(settings));
}

TEST(DeviceRegister, ColumnErrorsThenTheRequiredIdentifier) {
  // The first four inputs fail on their columns, the last two on the folded settings. A LargeUtf8
  // key is refused although it holds text, and the last case shows that setting names are
  // case-sensitive.
  const struct {
    record_batch::RecordBatch input;
    std::string error;
  } cases[] = {
      {test_fixture::batch({test_fixture::utf8("value", {"x"})}), "no key"},
      {test_fixture::batch({test_fixture::utf8("key", {"device_id"}, record_batch::DataType::LargeUtf8), test_fixture::utf8("value", {"x"})}),
       "key not Utf8"},
      {test_fixture::batch({test_fixture::utf8("key", {"device_id"})}), "no value"},
      {test_fixture::batch({test_fixture::utf8("key", {"device_id"}), test_fixture::uint64("value", {1})}), "value not Utf8"},
      {test_fixture::key_values({}), "device_id is required"},
      {test_fixture::key_values({{"Device_ID", "d1"}, {"DEVICE_ID", "d1"}, {"hostname", "h"}}), "device_id is required"},
  };
  for (const auto& c : cases) {
    auto out = device_register::process(c.input);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().text, c.error);
  }
}

TEST(DeviceRegister, AllSettings) {
  // The setting "unused" is accepted and leaves no trace: there is no column for it and the hash
  // text has just the seven known fields.
  auto out = registered({{"device_id", "dev-9"},
                         {"hostname", "lab-pc"},
                         {"mac_addr", "aa:bb"},
                         {"ip_addr", "10.0.0.9"},
                         {"os_type", "windows"},
                         {"mdm_platform", "intune"},
                         {"enrolled_ts", "1700000000"},
                         {"unused", "x"}});
  ASSERT_TRUE(out.ok()) << out.error().text;
  ASSERT_EQ(out->num_rows(), 1u);
  EXPECT_EQ(test_fixture::field_names(*out), kDeviceFields);
  EXPECT_EQ(text(*out, "hostname", 0), "lab-pc");
  EXPECT_EQ(text(*out, "mdm_platform", 0), "intune");
  EXPECT_EQ(test_fixture::unsigned64(*out, "enrolled_ts", 0), 1700000000u);
  EXPECT_EQ(text(*out, "blake3_hash", 0),
            row_hash::blake3_hex("dev-9|lab-pc|aa:bb|10.0.0.9|windows|intune|1700000000"));
}

TEST(DeviceRegister, AbsentSettingsAreNull) {
  auto out = registered({{"device_id", "d1"}, {"os_type", "ios"}, {"enrolled_ts", "5"}});
  ASSERT_TRUE(out.ok()) << out.error().text;
  // Null, not "", is expected here; in the hash text the three absent settings between "d1" and
  // "ios" show only as four bars in a row.
  for (const char* absent : {"hostname", "mac_addr", "ip_addr", "mdm_platform"})
    EXPECT_EQ(text(*out, absent, 0), std::nullopt) << absent;
  EXPECT_EQ(text(*out, "os_type", 0), "ios");
  // b3sum of "d1||||ios||5".
  EXPECT_EQ(text(*out, "blake3_hash", 0), "03697792313f9574ea19822d09fe3379f397431e72200a31f0fe510eb21f9728");
}

TEST(DeviceRegister, LaterRowsReplaceEarlierOnesAndNullReadsEmpty) {
  // The two keys are interleaved to show that each is replaced on its own, by the last row that
  // names it.
  auto out = registered({{"device_id", "first"}, {"hostname", "a"}, {"device_id", "second"}, {"hostname", "b"}});
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "device_id", 0), "second");
  EXPECT_EQ(text(*out, "hostname", 0), "b");

  // A null value is a present setting with the empty text: "" in the column, not null.
  out = registered({{"device_id", std::nullopt}, {"hostname", std::nullopt}});
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(text(*out, "device_id", 0), "");
  EXPECT_EQ(text(*out, "hostname", 0), "");
  EXPECT_EQ(text(*out, "mac_addr", 0), std::nullopt);
  // Seven empty fields joined by bars leave six bars. The empty identifier is enough to register,
  // since it is present.
  EXPECT_EQ(text(*out, "blake3_hash", 0), row_hash::blake3_hex("||||||"));
}

TEST(DeviceRegister, EmptySettingHashesLikeAnAbsentOne) {
  // An empty enrolled_ts does not parse as a number, so it counts as no time and adds the same
  // empty field as an absent one.
  auto empty = registered({{"device_id", "d"}, {"hostname", ""}, {"enrolled_ts", ""}});
  auto absent = registered({{"device_id", "d"}});
  ASSERT_TRUE(empty.ok() && absent.ok());
  EXPECT_EQ(text(*empty, "hostname", 0), "");
  EXPECT_EQ(text(*absent, "hostname", 0), std::nullopt);
  EXPECT_EQ(text(*empty, "blake3_hash", 0), text(*absent, "blake3_hash", 0));
}

TEST(DeviceRegister, BarInsideAFieldIsNotEscaped) {
  // Two different devices with one hash: the fields are joined by '|' as they are.
  auto a = registered({{"device_id", "a|b"}, {"hostname", "c"}});
  // Both inputs join to "a|b|c|||||", so the hash alone cannot tell these devices apart; the
  // device_id and hostname columns can.
  auto b = registered({{"device_id", "a"}, {"hostname", "b|c"}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(text(*a, "blake3_hash", 0), text(*b, "blake3_hash", 0));
}

TEST(DeviceRegister, EnrolmentTime) {
  // An accepted time is hashed as the number, not as typed: "+0042" gives "42". The largest 64-bit
  // value is kept, and one more is no time at all, neither wrapped to 0 nor clamped. The last case
  // is a null value, which reads as the empty text.
  const struct {
    Text setting;
    std::optional<uint64_t> value;
    std::string hashed;
  } cases[] = {
      {"+0042", 42, "42"},
      {"0", 0, "0"},
      {"007", 7, "7"},
      {"18446744073709551615", 18446744073709551615u, "18446744073709551615"},
      {"18446744073709551616", std::nullopt, ""},
      {"99999999999999999999", std::nullopt, ""},
      {"-1", std::nullopt, ""},
      {"-0", std::nullopt, ""},
      {"1a", std::nullopt, ""},
      {" 1", std::nullopt, ""},
      {"1 ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"+", std::nullopt, ""},
      {"-", std::nullopt, ""},
      {"++1", std::nullopt, ""},
      {"0x10", std::nullopt, ""},
      {"1e3", std::nullopt, ""},
      {"\u0661", std::nullopt, ""},  // a non-ASCII digit
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(null)"));
    auto out = registered({{"device_id", "d"}, {"enrolled_ts", c.setting}});
    // A bad time is never an error, so every case must produce a row.
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(test_fixture::unsigned64(*out, "enrolled_ts", 0), c.value);
    // The prefix holds the identifier and five empty settings; a rejected time adds nothing after
    // the sixth bar.
    EXPECT_EQ(text(*out, "blake3_hash", 0), row_hash::blake3_hex("d||||||" + c.hashed));
  }
}

}  // namespace

}  // namespace brindlewick
