/*
 * Tests the block decision from input batch to output batch. The rows helper fills the columns
 * that do not matter to a rule with constants, so a case needs just a category and a confidence.
 * One test walks through the rules, one pins the row hash to fixed digests, and the others check
 * the output shape and the errors for bad columns.
 */
#include "decide-block/decide_block.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"
#include "row_hash.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Cat = std::optional<std::string>;
using Conf = std::optional<double>;

// Each row gets the same identifier, URL, tier and time, so within one batch the hashes vary only
// with decision and category. The number of rows comes from the categories; the confidences must
// be as many.
record_batch::RecordBatch rows(const std::vector<Cat>& categories, const std::vector<Conf>& confidences,
                     std::string tier = "llm") {
  const size_t n = categories.size();
  return test_fixture::batch({test_fixture::utf8("request_id", std::vector<Cat>(n, "r1")),
                         test_fixture::utf8("url", std::vector<Cat>(n, "u")),
                         test_fixture::utf8("tier", std::vector<Cat>(n, tier)),
                         test_fixture::utf8("category", categories), test_fixture::float64("confidence", confidences),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(n, 1000))});
}

// One input pair with the decision and reason expected for it; nullopt stands for a null cell.
struct DecisionCase {
  Cat category;
  Conf confidence;
  std::string decision;
  std::string reason;
};

TEST(DecideBlock, Rules) {
  const DecisionCase cases[] = {
      {std::nullopt, 0.99, "allow", "no_category"},
      {"video_games", std::nullopt, "block", "special_focus_category"},
      {"social_media", 0.1, "block", "special_focus_category"},
      {"gambling", std::nullopt, "block", "blocked_category_no_confidence"},
      {"gambling", 0.5, "block", "blocked_category_high_confidence"},
      {"gambling", 0.4999, "block", "blocked_category_low_confidence_override"},
      {"gambling", -1.0, "block", "blocked_category_low_confidence_override"},
      {"plagiarism", 0.0, "block", "blocked_category_low_confidence_override"},
      {"education", 0.9, "allow", "category_not_blocked"},
      {"news", 0.9, "allow", "category_not_blocked"},
      {"other", 0.9, "allow", "category_not_blocked"},
      {"", 0.9, "allow", "category_not_blocked"},
      {"gambling site", 0.9, "allow", "category_not_blocked"},
      // A model's answer in another letter case or with white space cannot fail open.
      {"Gambling", 0.8, "block", "blocked_category_high_confidence"},
      {" gambling ", 0.8, "block", "blocked_category_high_confidence"},
      {"\u00a0GAMBLING\n", std::nullopt, "block", "blocked_category_no_confidence"},
      {"Video_Games", 0.1, "block", "special_focus_category"},
      {"\tSocial_Media", std::nullopt, "block", "special_focus_category"},
  };
  // The cases go through as one batch, which also shows that a row's result does not depend on its
  // neighbours.
  std::vector<Cat> cats;
  std::vector<Conf> confs;
  for (const auto& c : cases) {
    cats.push_back(c.category);
    confs.push_back(c.confidence);
  }
  auto out = decide_block::process(rows(cats, confs));
  ASSERT_TRUE(out.ok()) << out.error().text;
  // The row counts must agree before the loop reads the output by case index.
  ASSERT_EQ(out->num_rows(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string label = c.category.value_or("(null)");
    EXPECT_EQ(text(*out, "decision", i), c.decision) << label;
    EXPECT_EQ(text(*out, "reason", i), c.reason) << label;
    // The expected value is an optional, so a null category has to come out null and not as empty
    // text.
    EXPECT_EQ(text(*out, "category", i), c.category) << "kept as received: " << label;
    EXPECT_EQ(text(*out, "tier", i), "llm");
    // The hash holds the category as received.
    const std::string pre = "r1u" + c.decision + c.category.value_or("") + "llm1000";
    // The text is put together by hand from the expected values; for "gambling" at 0.5 it is
    // "r1ublockgamblingllm1000". This checks which fields are hashed and in what order.
    EXPECT_EQ(text(*out, "blake3_hash", i), row_hash::blake3_hex(pre)) << label;
  }
}

// The digests are written out, so a change in row_hash itself shows up here, whereas the test
// above computes its expectation with that same code. The hashed texts are
// "r1ublockgamblingllm1000" and "r1uallowllm1000".
TEST(DecideBlock, RowHashAgainstKnownDigests) {
  auto out = decide_block::process(rows({"gambling", std::nullopt}, {0.8, 0.99}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "blake3_hash", 0), "e0e37b7e478f5d6015b315683fc972d26afcffdf245713b46d6364eebed0ca38");
  EXPECT_EQ(text(*out, "blake3_hash", 1), "7d979fa49939660cfaa887bdaa933c2943f4f3433c5ff5242f0a9de3c740cd4f");
}

TEST(DecideBlock, TierIsCopiedAndShapeIsBlockDecision) {
  // A tier other than the helper's default shows that the value is copied from the input and not
  // fixed.
  auto out = decide_block::process(rows({"news"}, {0.2}, "keyword"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "tier", 0), "keyword");
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"request_id", "url", "decision", "category", "tier", "reason",
                                      "timestamp_ns", "blake3_hash"}));
  // With no rows the output still has its eight columns, so a reader of the schema need not treat
  // an empty batch apart.
  auto empty = decide_block::process(rows({}, {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_rows(), 0u);
  EXPECT_EQ(empty->num_columns(), 8u);
}

TEST(DecideBlock, ColumnChecks) {
  using test_fixture::batch;
  const auto rid = test_fixture::utf8("request_id", {"r"});
  const auto url = test_fixture::utf8("url", {"u"});
  const auto tier = test_fixture::utf8("tier", {"llm"});
  const auto cat = test_fixture::utf8("category", {"news"});
  const auto conf = test_fixture::float64("confidence", {0.5});
  const auto ts = test_fixture::uint64("timestamp_ns", {1});
  // Each batch has a missing or a wrongly typed column. If several are missing, the error names
  // the one that process asks for first. Types must match exactly: the text "0.5" is not read as a
  // number, and a signed 1 is refused although it would fit.
  struct Case {
    record_batch::RecordBatch input;
    std::string error;
  } cases[] = {
      {batch({rid, tier, conf, ts}), "no url"},  // lacks url and category: url comes first
      {batch({rid, url, cat, conf, ts}), "no tier"},
      {batch({rid, url, tier, conf, ts}), "no category"},
      {batch({rid, url, tier, cat, test_fixture::utf8("confidence", {"0.5"}), ts}), "confidence not Float64"},
      {batch({rid, url, tier, cat, conf, test_fixture::int64("timestamp_ns", {1})}), "timestamp_ns not UInt64"},
  };
  for (auto& c : cases) {
    auto out = decide_block::process(c.input);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().text, c.error);
  }
  // evidence_json and blake3_hash may be absent.
  EXPECT_TRUE(decide_block::process(batch({ts, conf, cat, tier, url, rid})).ok());
}

}  // namespace

}  // namespace brindlewick
