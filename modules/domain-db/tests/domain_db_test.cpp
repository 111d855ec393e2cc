/*
 * Runs the store module against a real store in a temporary directory of its own for each test.
 * Most tests write through the module, or put a raw value under a key, then look it up and compare
 * pairs, stored bytes and digests. Each helper opens the store and closes it again on return,
 * because a second open fails while a handle is held; one test relies on exactly that. The last
 * parts check that an unusable store or record gives an error and never an answer.
 */
#include "domain-db/domain_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "row_hash.h"

namespace brindlewick {

namespace {

namespace fs = std::filesystem;
using kv_frame::Pairs;

class DomainDbTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the template must be a writable string and the directory
  // name is copied only afterwards. The store path is a child that does not exist until the first
  // open creates it.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "domain_db_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (fs::path(dir_) / "db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A module error is recorded as a test failure and gives no pairs, so callers that index the
  // result check its size first.
  Pairs run(const kv_frame::Map& map) {
    auto r = domain_db::compute_db_action(map, path_);
    if (!r) {
      ADD_FAILURE() << r.error().text;
      return {};
    }
    return *r;
  }

  // Reads past the module to see the stored bytes. The handle must not overlap another one on this
  // path: a failed open leaves no Handle, and std::get would throw.
  std::optional<std::string> raw(const std::string& key) {
    auto opened = domain_store::open(path_);
    auto& h = std::get<domain_store::Handle>(opened);
    return std::get<std::optional<std::string>>(h.get(key));
  }

  void put_raw(const std::string& key, const std::string& value) {
    auto opened = domain_store::open(path_);
    // put returns an error or nothing, so false is success.
    ASSERT_FALSE(std::get<domain_store::Handle>(opened).put(key, value));
  }

  // The two markers keep a null value, a missing key and an empty text apart in a failed
  // comparison.
  static std::string value_of(const Pairs& pairs, std::string_view key) {
    for (const auto& p : pairs)
      if (p.key == key) return p.value.value_or("<null>");
    return "<absent>";
  }

  static kv_frame::Map store_map(std::string classified_at, std::string ttl) {
    return {{"action", "store"},       {"domain", "ex.com"},      {"category", "video_games"},
            {"confidence", "0.85"},    {"policy", "block"},       {"source", "openrouter"},
            {"classified_at", classified_at}, {"ttl_seconds", ttl}};
  }

  std::string dir_;
  std::string path_;
};

// The exact bytes: keys in alphabetical order, every number as a string, and an expiry of 1000 +
// 3600 = 4600.
const char kRecord[] =
    R"({"category":"video_games","classified_at":"1000","confidence":"0.85","expires_at":"4600","policy":"block","source":"openrouter"})";

TEST_F(DomainDbTest, StoreWritesTheExactRecordAndAnswersThreePairs) {
  Pairs out = run(store_map("1000", "3600"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].key, "domain");
  EXPECT_EQ(out[0].value, "ex.com");
  EXPECT_EQ(out[1].key, "stored");
  EXPECT_EQ(out[1].value, "true");
  EXPECT_EQ(out[2].key, "blake3_hash");
  EXPECT_EQ(out[2].value, "86ce354b1c6e52ea6334c66c26db757ce65a065c3e04aa4121cd2a4df7eb73af");
  EXPECT_EQ(raw("domain:ex.com"), kRecord);
}

TEST_F(DomainDbTest, LookupFindsTheRecordUntilItExpires) {
  run(store_map("1000", "3600"));
  Pairs hit = run({{"domain", "ex.com"}, {"check_ts", "4600"}});
  ASSERT_EQ(hit.size(), 6u);
  const char* keys[] = {"domain", "category", "confidence", "policy", "found", "blake3_hash"};
  const char* values[] = {"ex.com", "video_games", "0.85", "block", "true",
                          "b4370f6883f41adfdb958453418b1cc218b5558e13ee7375fbf6a8093a7e7fef"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(hit[i].key, keys[i]);
    EXPECT_EQ(hit[i].value, values[i]);
  }
  // One past the expiry is a miss, and its three pairs carry nothing from the expired record.
  Pairs miss = run({{"domain", "ex.com"}, {"check_ts", "4601"}});
  ASSERT_EQ(miss.size(), 3u);
  EXPECT_EQ(miss[1].key, "found");
  EXPECT_EQ(miss[1].value, "false");
  EXPECT_EQ(miss[2].value, "a9ea87cd053309de1d47655c0b56e4c470e4d10b38832adc778334684d8dc1ec");
  // Without check_ts (0), and with a check_ts that does not read as a number.
  EXPECT_EQ(value_of(run({{"domain", "ex.com"}}), "found"), "true");
  // This is one more than 64 bits can hold, so it reads as 0 and finds the record, whereas "+4601"
  // is a valid number and comes too late.
  EXPECT_EQ(value_of(run({{"domain", "ex.com"}, {"check_ts", "18446744073709551616"}}), "found"), "true");
  EXPECT_EQ(value_of(run({{"domain", "ex.com"}, {"check_ts", "+4601"}}), "found"), "false");
  // Domains are exact.
  EXPECT_EQ(value_of(run({{"domain", "EX.com"}}), "found"), "false");
}

TEST_F(DomainDbTest, OnlyTheExactActionStoreStores) {
  for (const char* action : {"Store", " store", "store ", "", "lookup"}) {
    // The map is complete except for the action, so a wrongly accepted spelling would write a
    // record, which the raw read at the end would see.
    kv_frame::Map m = store_map("1000", "3600");
    m["action"] = action;
    Pairs out = run(m);
    EXPECT_EQ(value_of(out, "found"), "false") << action;
  }
  kv_frame::Map no_action = store_map("1000", "3600");
  no_action.erase("action");
  EXPECT_EQ(value_of(run(no_action), "found"), "false");
  EXPECT_FALSE(raw("domain:ex.com"));
}

TEST_F(DomainDbTest, ExpiryIsTheSumOfTwoNumericTexts) {
  struct Case {
    std::string classified_at, ttl, expires_at;
  };
  // Each text is read on its own, so "+100" and "-5" give 100 + 0. The largest 64-bit value plus
  // 10 wraps to 9.
  const Case cases[] = {
      {"abc", "60", "60"},
      {"+100", "-5", "100"},
      {"007", "1", "8"},
      {"18446744073709551615", "10", "9"},  // modulo 2^64
      {"18446744073709551616", "5", "5"},   // above 64 bits reads as 0
      {"1 ", "1", "1"},
      {"+", "", "0"},
      {"1.5", "1e3", "0"},
  };
  for (const auto& c : cases) {
    // All cases write the same domain, so each record must replace the one before for the read to
    // see the right expiry.
    run(store_map(c.classified_at, c.ttl));
    auto record = nlohmann::json::parse(raw("domain:ex.com").value());
    EXPECT_EQ(record["expires_at"], c.expires_at) << c.classified_at << " + " << c.ttl;
    // Only the sum is normalised; the time stays as typed, such as "007".
    EXPECT_EQ(record["classified_at"], c.classified_at);
  }
}

TEST_F(DomainDbTest, EmptyInputLooksUpTheEmptyDomain) {
  Pairs miss = run({});
  ASSERT_EQ(miss.size(), 3u);
  EXPECT_EQ(miss[0].value, "");
  EXPECT_EQ(miss[2].value, "ad25cb5d15ae4bfa946a04474e9b108db16c887b8fe5b50beb1475391f0a27be");
  // With no other settings the expiry is 0 + 0, and the lookup time defaults to 0, so the record
  // under the empty domain is found.
  run({{"action", "store"}});
  EXPECT_TRUE(raw("domain:"));
  EXPECT_EQ(value_of(run({}), "found"), "true");
}

TEST_F(DomainDbTest, SecondStoreReplacesTheFirst) {
  run(store_map("1000", "3600"));
  kv_frame::Map second = store_map("2000", "1");
  second["category"] = "education";
  Pairs out = run(second);
  const std::string record = raw("domain:ex.com").value();
  EXPECT_NE(record.find("education"), std::string::npos);
  // The digest covers the new record as it is read back from the store, not the one it replaced.
  EXPECT_EQ(out[2].value, row_hash::blake3_hex("ex.comstore" + record));
  EXPECT_EQ(value_of(run({{"domain", "ex.com"}}), "category"), "education");
}

TEST_F(DomainDbTest, StoredValuesAreEscapedJson) {
  kv_frame::Map m = store_map("1", "1");
  // A quote, a backslash and a newline would each break the JSON if written raw; they must come
  // back unchanged.
  m["category"] = "a\"b\\c\n";
  run(m);
  EXPECT_EQ(value_of(run({{"domain", "ex.com"}}), "category"), "a\"b\\c\n");
}

TEST_F(DomainDbTest, RecordsOfOtherShapesReadByTheirMembers) {
  // What a sync pull for the school "domain" leaves: no expiry, no confidence.
  put_raw("domain:synced", R"({"category":"c","policy":"block"})");
  Pairs hit = run({{"domain", "synced"}});
  EXPECT_EQ(value_of(hit, "found"), "true");
  EXPECT_EQ(value_of(hit, "confidence"), "");
  EXPECT_EQ(value_of(hit, "policy"), "block");
  // Without an expiry the record counts as expired from time 1, though the lookup at time 0 above
  // found it.
  EXPECT_EQ(value_of(run({{"domain", "synced"}, {"check_ts", "1"}}), "found"), "false");

  // Valid JSON that is not an object is no error: it has no members, so the texts are empty.
  put_raw("domain:array", "[1,2]");
  EXPECT_EQ(value_of(run({{"domain", "array"}}), "category"), "");
  put_raw("domain:numbers", R"({"category":7,"expires_at":99999})");
  Pairs numbers = run({{"domain", "numbers"}, {"check_ts", "1"}});
  EXPECT_EQ(value_of(numbers, "found"), "false");  // a numeric expires_at reads as 0
}

TEST_F(DomainDbTest, StoreFailuresAreModuleErrorsNeverAnswers) {
  // The three values fail in different ways: a byte that is not UTF-8, an object left open, and
  // text after a complete value.
  put_raw("domain:bad-utf8", "{\"category\":\"\xff\"}");
  put_raw("domain:not-json", "{\"category\":\"x\"");
  put_raw("domain:trailing", "{} x");
  for (const char* domain : {"bad-utf8", "not-json", "trailing"}) {
    auto r = domain_db::compute_db_action({{"domain", domain}}, path_);
    ASSERT_FALSE(r) << domain;
    EXPECT_EQ(r.error().text, "domain store record is not UTF-8 JSON");
  }

  // Keeping this handle to the end of the test blocks other opens of the same path, so both the
  // lookup and the store below must fail.
  auto held = domain_store::open(path_);
  ASSERT_TRUE(std::holds_alternative<domain_store::Handle>(held));
  for (const kv_frame::Map& m : {kv_frame::Map{}, store_map("1", "1")}) {
    auto r = domain_db::compute_db_action(m, path_);
    ASSERT_FALSE(r);
    // Only the prefix is compared, since the rest is the store's own message; rfind from position
    // 0 matches at the start alone.
    EXPECT_EQ(r.error().text.rfind("domain store unavailable: ", 0), 0u) << r.error().text;
  }

  // A different path, so the held handle plays no part: no directory can be created there.
  auto bad_path = domain_db::compute_db_action({}, "/proc/no-such-dir/db");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().text.rfind("domain store unavailable: ", 0), 0u);
}

TEST_F(DomainDbTest, AStoreWithoutCurrentIsAnErrorForEveryCallAndKeepsItsRecords) {
  run(store_map("1000", "3600"));
  const fs::path current = fs::path(path_) / "CURRENT";
  const fs::path saved = fs::path(dir_) / "CURRENT.saved";
  // Moving CURRENT away makes the existing store unopenable while its data files stay in place.
  fs::rename(current, saved);
  for (const kv_frame::Map& m : {kv_frame::Map{{"domain", "ex.com"}}, kv_frame::Map{}, store_map("1", "1")}) {
    auto r = domain_db::compute_db_action(m, path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("domain store unavailable: ", 0), 0u) << r.error().text;
  }
  // A failed open must not start a fresh store over the old one. Putting the file back then shows
  // the first record intact, though one of the calls tried to overwrite the same domain.
  EXPECT_FALSE(fs::exists(current));
  fs::rename(saved, current);
  EXPECT_EQ(raw("domain:ex.com"), kRecord);
}

TEST_F(DomainDbTest, ProcessChecksTheFrameColumns) {
  auto no_key = record_batch::RecordBatch::make(record_batch::make_schema({{"value", record_batch::DataType::Utf8, true}}),
                                      {record_batch::StringBuilder().finish()});
  ASSERT_TRUE(no_key);
  // The missing column is reported before any store is opened, so this call does not touch the
  // default path.
  auto r = domain_db::process(*no_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no key");
}

}  // namespace

}  // namespace brindlewick
