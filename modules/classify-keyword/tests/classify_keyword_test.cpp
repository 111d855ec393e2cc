/*
 * Tests the keyword classifier at two levels: the pattern table and host extraction directly, and
 * whole batches through process. The main table runs as a single batch and checks category, place
 * of match, evidence and hash for each row. Other tests cover JSON escaping, non-ASCII URLs,
 * parallel calls, column errors and the output columns of an empty batch.
 */
#include "classify-keyword/classify_keyword.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "classify-keyword/keyword_patterns.h"
#include "fixtures/batch_fixture.h"
#include "row_hash.h"
#include "filter_terms.h"

namespace brindlewick {

namespace {

using test_fixture::text;
using Txt = std::optional<std::string>;

// Every row gets the id "r1" and timestamp 1000, so expected hash texts differ only in URL and
// category.
record_batch::RecordBatch url_batch(const std::vector<Txt>& urls) {
  return test_fixture::batch({test_fixture::utf8("request_id", std::vector<Txt>(urls.size(), "r1")),
                         test_fixture::utf8("url", urls),
                         test_fixture::uint64("timestamp_ns", std::vector<uint64_t>(urls.size(), 1000))});
}

std::string evidence(std::string_view pattern_json, std::string_view place) {
  return "{\"matched_pattern\": \"" + std::string(pattern_json) + "\", \"matched_in\": \"" +
         std::string(place) + "\"}";
}

TEST(ClassifyKeyword, PatternTable) {
  // Patterns and categories are paired by index, so a table of another length would leave a row
  // without its partner.
  ASSERT_EQ(classify_keyword::kPatterns.size(), filter_terms::kFilterCategories.size());
  EXPECT_EQ(classify_keyword::kPatterns[1], "(?i)(drug|weed|cannabis|marijuana|cocaine|heroin|meth|cbd)");
  for (auto p : classify_keyword::kPatterns) {
    // The flag and the single outer group are required of every row; RE2 must also accept it,
    // since the matcher compiles all patterns on first use.
    EXPECT_TRUE(p.starts_with("(?i)(") && p.ends_with(")")) << p;
    EXPECT_TRUE(RE2(p).ok()) << p;
  }
}

TEST(ClassifyKeyword, HostText) {
  using classify_keyword::keyword_host;
  EXPECT_EQ(keyword_host("http://Casino.example.org:8080/x"), "casino.example.org");
  EXPECT_EQ(keyword_host("pokitown.example.org/abc"), "pokitown.example.org");
  // The text between the two "://" is "a.example/?u=https", and the cut at "/" leaves the host.
  EXPECT_EQ(keyword_host("http://a.example/?u=https://b.example/"), "a.example");
  // Without a slash before the query there is nothing to cut at, so the piece up to the second
  // "://" stays whole.
  EXPECT_EQ(keyword_host("http://a.example?u=https://b.example/"), "a.example?u=https");
  // The cut at the first ":" falls inside the user information, so the user name is what remains.
  EXPECT_EQ(keyword_host("http://user:pw@h.example/"), "user");
  EXPECT_EQ(keyword_host(" Spaced.Example "), " spaced.example ");
  EXPECT_EQ(keyword_host(""), "");
}

TEST(ClassifyKeyword, Classification) {
  struct Case {
    std::string url;
    Txt category;
    std::string place;  // "domain" or "url"; empty for no match
  } cases[] = {
      {"http://Casino.example.org:8080/x", "gambling", "domain"},
      {"http://example.org/casino", "gambling", "url"},
      {"casinogames.example.org", "gambling", "domain"},  // rows 2 and 11 match: 2 wins
      {"http://example.org/method", "drugs", "url"},
      {"alphabet.example.org", "gambling", "domain"},
      {"pokitown.example.org/abc", "video_games", "domain"},
      {"supremacist/x", "hate", "url"},  // " supremacist" only matches at the join
      {"http://supremacist.example.org", std::nullopt, ""},
      {"http://example.org/SELF-HARM", "self_harm", "url"},
      {"http://example.org/self\nharm", std::nullopt, ""},  // "." does not match a line feed
      {"http://example.org/", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  std::vector<Txt> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  auto out = classify_keyword::process(url_batch(urls));
  ASSERT_TRUE(out.ok()) << out.error().text;
  // One output row per URL, unmatched ones included, is what lets the loop pair results with cases
  // by index.
  ASSERT_EQ(out->num_rows(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(text(*out, "tier", i), "keyword");
    EXPECT_EQ(text(*out, "url", i), c.url);
    EXPECT_EQ(text(*out, "category", i), c.category) << c.url;
    EXPECT_EQ(test_fixture::number(*out, "confidence", i), c.category ? std::optional(1.0) : std::nullopt) << c.url;
    const auto ev = text(*out, "evidence_json", i);
    if (!c.category) {
      EXPECT_EQ(ev, std::nullopt) << c.url;
      // With no category the hash takes "null" in its place; for the empty URL the whole text is
      // "r1keywordnull1000".
      EXPECT_EQ(text(*out, "blake3_hash", i), row_hash::blake3_hex("r1" + c.url + "keywordnull1000"));
      continue;
    }
    ASSERT_TRUE(ev) << c.url;
    const auto parsed = nlohmann::json::parse(*ev);
    EXPECT_EQ(parsed["matched_in"], c.place) << c.url;
    EXPECT_EQ(text(*out, "blake3_hash", i), row_hash::blake3_hex("r1" + c.url + "keyword" + *c.category + "1000"));
  }
  EXPECT_EQ(text(*out, "evidence_json", 0),
            evidence("(?i)(casino|poker|bet|gambl|slot|lottery|wager)", "domain"));
  // Fixed digests for one matched row and the empty URL. The loop's expected hashes come from
  // row_hash, which process also uses, so a change there would go unnoticed without these.
  EXPECT_EQ(text(*out, "blake3_hash", 1), "47c144e2e62a2ae78cc6a694d4cdf8ed55dd22e190157fee64120817130f19ee");
  EXPECT_EQ(text(*out, "blake3_hash", 11), "ba2c7a9fd52829ef10ac6fb0c1718ef80b0ae307cc190ccc4f4563cc2aec2451");
}

TEST(ClassifyKeyword, EvidenceEscapesThePattern) {
  auto out = classify_keyword::process(url_batch({"http://example.org/disney+", "http://example.org/x/twitch.tv"}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "category", 0), "streaming_media");
  const auto& pattern = classify_keyword::kPatterns[10];
  // The evidence quotes the whole pattern, not the word that matched, so the row found through
  // "twitch.tv" also contains the "disney" alternative.
  for (size_t row : {0u, 1u}) {
    const auto ev = text(*out, "evidence_json", row);
    ASSERT_TRUE(ev);
    // The table holds one backslash before the plus and JSON doubles it; the C++ literal doubles
    // each again, hence four.
    EXPECT_NE(ev->find("disney\\\\+"), std::string::npos) << *ev;
    // Valid JSON whose value is the pattern exactly as the table holds it.
    const auto parsed = nlohmann::json::parse(*ev);
    EXPECT_EQ(parsed["matched_pattern"], pattern);
    EXPECT_EQ(parsed["matched_in"], "url");
  }
}

TEST(ClassifyKeyword, NonAsciiTextIsLowerCased) {
  // Non-ASCII texts take the Unicode lower case; matching still works on them.
  auto out = classify_keyword::process(url_batch({"http://ÉXAMPLE.org/CASINO", "http://example.org/ÆØ"}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text(*out, "category", 0), "gambling");
  EXPECT_EQ(text(*out, "category", 1), std::nullopt);
}

TEST(ClassifyKeyword, ConcurrentCallsAgree) {
  std::vector<Txt> urls;
  // Odd rows match and even rows do not, so a result from the wrong row shows up as a mismatch.
  for (int i = 0; i < 200; ++i) urls.push_back(i % 2 ? "http://example.org/casino" : "http://example.org/x");
  const auto input = url_batch(urls);
  std::vector<std::thread> threads;
  // Threads only count mismatches, in an atomic because all four may add at once; the count is
  // checked after they finish.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      auto out = classify_keyword::process(input);
      for (size_t i = 0; i < urls.size(); ++i)
        if (text(*out, "category", i) != (i % 2 ? Txt("gambling") : std::nullopt)) ++wrong;
    });
  // Joining must come before the check and before the locals go away, since the threads hold them
  // by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(ClassifyKeyword, ColumnChecksAndEmptyInput) {
  using test_fixture::batch;
  const auto rid = test_fixture::utf8("request_id", {"r"});
  const auto url = test_fixture::utf8("url", {"x"});
  const auto ts = test_fixture::uint64("timestamp_ns", {1});
  // Each input breaks one column, by leaving it out or by giving it another type, and the two
  // faults have different messages.
  struct Case {
    record_batch::RecordBatch input;
    std::string error;
  } cases[] = {
      {batch({url, ts}), "no request_id"},
      {batch({rid, ts}), "no url"},
      {batch({rid, test_fixture::uint64("url", {1}), ts}), "url not Utf8"},
      {batch({rid, url}), "no timestamp_ns"},
      {batch({rid, url, test_fixture::int64("timestamp_ns", {1})}), "timestamp_ns not UInt64"},
  };
  for (auto& c : cases) {
    auto out = classify_keyword::process(c.input);
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_EQ(out.error().text, c.error);
  }
  auto empty = classify_keyword::process(url_batch({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_rows(), 0u);
  // The full column list, in order, is present even when there are no rows to fill it.
  EXPECT_EQ(test_fixture::field_names(*empty),
            (std::vector<std::string>{"request_id", "url", "tier", "category", "confidence", "evidence_json",
                                      "timestamp_ns", "blake3_hash"}));
}

}  // namespace

}  // namespace brindlewick
