/*
 * Runs the classifier on small batches and compares the output columns with expected values. rows
 * builds a complete input batch from the few fields a case varies, and the tests pass it to
 * process. Between them the cases cover both paths of the row step, the host text and bucket
 * number on their own, and the column checks. Expected hashes are mostly rebuilt from the joined
 * field texts, with a few fixed digests that would expose a change in the hash itself.
 */
#include "classify-ml/classify_ml.h"

#include <gtest/gtest.h>

#include "classify-ml/compute_ml.h"
#include "fixtures/batch_fixture.h"
#include "row_hash.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Txt = std::optional<std::string>;
using Conf = std::optional<double>;

// The fields a case varies; rows fills in the rest with constants. The default URL "u" is part of
// the text behind the expected row hashes.
struct Row {
  Txt category;
  Conf confidence;
  std::string url = "u";
};

// Each row gets the tier "keyword" and non-null evidence, so an output that copied either from the
// input would fail the assertions. The request id "r1" and the timestamp 1000 reappear in the
// expected hash texts.
record_batch::RecordBatch rows(const std::vector<Row>& in) {
  std::vector<Txt> ids, urls, tiers, cats, evidence;
  std::vector<Conf> confs;
  for (const auto& r : in) {
    ids.push_back("r1");
    urls.push_back(r.url);
    tiers.push_back("keyword");
    cats.push_back(r.category);
    confs.push_back(r.confidence);
    evidence.push_back("{\"x\": 1}");
  }
  return test_fixture::batch({test_fixture::utf8("request_id", ids), test_fixture::utf8("url", urls),
                         test_fixture::utf8("tier", tiers), test_fixture::utf8("category", cats),
                         test_fixture::float64("confidence", confs), test_fixture::utf8("evidence_json", evidence),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(in.size(), 1000))});
}

// The 0.9 row shows that the threshold itself counts as confident. The expected values repeat the
// multiplication by 0.95 instead of giving a rounded result, so they can be compared exactly.
TEST(ClassifyMl, CarriesEarlierVerdictsForward) {
  struct Case {
    Row in;
    Txt category;
    Conf confidence;
  } cases[] = {
      {{"gambling", 1.0}, "gambling", 0.95},
      {{std::nullopt, 0.95}, std::nullopt, 0.95 * 0.95},  // confident enough without a category
      {{std::nullopt, 0.9}, std::nullopt, 0.9 * 0.95},
      {{"news", 0.5}, "news", 0.5 * 0.95},
      {{"hate", std::nullopt}, "hate", std::nullopt},
      {{"", 0.3}, "", 0.3 * 0.95},  // the empty text is a category
  };
  std::vector<Row> in;
  for (const auto& c : cases) in.push_back(c.in);
  auto out = classify_ml::process(rows(in));
  ASSERT_TRUE(out.ok()) << out.error().text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(text(*out, "category", i), cases[i].category) << i;
    EXPECT_EQ(test_fixture::number(*out, "confidence", i), cases[i].confidence) << i;
    EXPECT_EQ(text(*out, "evidence_json", i), std::nullopt) << "input evidence is not carried";
    EXPECT_EQ(text(*out, "tier", i), "ml");
  }
  // 0.95 * 0.95 need not be the same double as the literal 0.9025, so this comparison allows a few
  // units in the last place.
  EXPECT_DOUBLE_EQ(*test_fixture::number(*out, "confidence", 1), 0.9025);
  // The hashed text is request id, URL, tier, category and timestamp, run together without
  // separators.
  EXPECT_EQ(text(*out, "blake3_hash", 0), row_hash::blake3_hex("r1umlgambling1000"));
  // A null category enters the hash as the four letters null.
  EXPECT_EQ(text(*out, "blake3_hash", 1), "ecd482bb34d53792185664398a8df5456ad44d17f3eafde65f36b890cad8bbbc");
}

TEST(ClassifyMl, HostText) {
  using classify_ml::ml_host;
  EXPECT_EQ(ml_host("https://https://k/"), "k");
  EXPECT_EQ(ml_host("http://https://k/"), "https:");
  EXPECT_EQ(ml_host("HTTPS://k/"), "HTTPS:");
  EXPECT_EQ(ml_host("https://http://u@Host:81/p"), "u@Host:81");
  EXPECT_EQ(ml_host(""), "");
}

TEST(ClassifyMl, HashBucketModel) {
  struct Case {
    std::string url;
    unsigned bucket;
    Txt category;
    Conf confidence;
  } cases[] = {
      {"k", 0, "video_games", 0.7},
      {"h", 1, "social_media", 0.6},
      {"l", 2, "streaming_media", 0.6},
      {"i", 3, "ecommerce_shopping", 0.5},
      {"ag", 4, "web_ads", 0.4},
      {"abc", 16, std::nullopt, std::nullopt},
      {"A", 2, "streaming_media", 0.6},  // the host text keeps its case
      {"a", 9, std::nullopt, std::nullopt},
      {"", 15, std::nullopt, std::nullopt},
      {"https://https://k/", 0, "video_games", 0.7},
      {"http://https://k/", 10, std::nullopt, std::nullopt},
      {"HTTPS://k/", 9, std::nullopt, std::nullopt},
  };
  std::vector<Row> in;
  // No category and a confidence just under 0.9, so each row takes the hash path and its input
  // confidence must not show up in the output.
  for (const auto& c : cases) in.push_back({std::nullopt, 0.8999, c.url});
  auto out = classify_ml::process(rows(in));
  ASSERT_TRUE(out.ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(classify_ml::bucket_of(row_hash::blake3_digest(classify_ml::ml_host(c.url))), c.bucket) << c.url;
    EXPECT_EQ(text(*out, "category", i), c.category) << c.url;
    EXPECT_EQ(test_fixture::number(*out, "confidence", i), c.confidence) << c.url;
    const std::string host(classify_ml::ml_host(c.url));
    const Txt evidence = c.category ? Txt("{\"ml_hash\":\"" + row_hash::blake3_hex(host) +
                                          "\",\"ml_model\":\"deterministic_hash_v1\"}")
                                    : std::nullopt;
    EXPECT_EQ(text(*out, "evidence_json", i), evidence) << c.url;
    EXPECT_EQ(text(*out, "blake3_hash", i),
              row_hash::blake3_hex("r1" + c.url + "ml" + c.category.value_or("null") + "1000"));
  }
  EXPECT_EQ(text(*out, "evidence_json", 0),
            "{\"ml_hash\":\"5cbcb0cee824b91866cd67f57a6643ddcb7cd4382029039043513953c759246b\","
            "\"ml_model\":\"deterministic_hash_v1\"}");
}

TEST(ClassifyMl, ColumnChecksAndEmptyInput) {
  const auto full = rows({{"news", 0.5}});
  const std::pair<std::string, std::string> missing[] = {
      {"request_id", "no request_id"}, {"url", "no url"},   {"tier", "no tier"},
      {"category", "no category"},     {"confidence", "no confidence"},
      {"evidence_json", "no evidence_json"}, {"timestamp_ns", "no timestamp_ns"}};
  // Drops one column at a time, including tier and evidence_json, whose values are never read but
  // which must still be present.
  for (const auto& [column, error] : missing) {
    auto out = classify_ml::process(test_fixture::batch(test_fixture::columns_without(full, column)));
    ASSERT_FALSE(out.ok()) << column;
    EXPECT_EQ(out.error().text, error);
  }
  auto cols = test_fixture::columns_without(full, "confidence");
  // The column comes back under its own name but as text and in last place. The error is about its
  // type, so the lookup goes by name and not by position.
  cols.push_back(test_fixture::utf8("confidence", {"0.5"}));
  auto out = classify_ml::process(test_fixture::batch(cols));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text, "confidence not Float64");

  auto empty = classify_ml::process(rows({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_rows(), 0u);
  // A batch without rows still yields the full set of output columns, the seven input names plus
  // blake3_hash.
  EXPECT_EQ(empty->num_columns(), 8u);
}

}  // namespace

}  // namespace brindlewick
