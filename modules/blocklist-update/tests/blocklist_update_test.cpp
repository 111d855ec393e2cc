/*
 * Tests the feed parser at two levels: the keyword rules by calling feed_category directly, and
 * line handling, key choice, row layout and column errors through process. The helpers parse and
 * rows_of reduce a result to domain and category pairs, so that a whole feed can be compared in
 * one expectation.
 */
#include "blocklist-update/blocklist_update.h"

#include <gtest/gtest.h>

#include "fixtures/batch_fixture.h"

namespace brindlewick {

namespace {

using test_fixture::text;

using Rows = std::vector<std::pair<std::string, std::string>>;

// Takes a finished result rather than a text, so that tests with their own batch can use it as
// well. A failed result gives no rows, which is why parse checks for success itself.
Rows rows_of(const record_batch::BatchResult& out) {
  Rows rows;
  if (!out) return rows;
  for (size_t i = 0; i < out->num_rows(); ++i)
    rows.emplace_back(*text(*out, "domain", i), *text(*out, "category", i));
  return rows;
}

Rows parse(const std::string& feed) {
  auto out = blocklist_update::process(test_fixture::key_values({{"feed_content", feed}}));
  EXPECT_TRUE(out);
  return rows_of(out);
}

// Rule order decides, not position in the text. In "betporn" the match at index 0 lowers the best
// rule from 5 to 1, and "porn" at index 3 then lowers it to 0. "socialbetxx" ends at gambling
// because "xx" is not the full keyword, and "po" and "twitte" check that a keyword cut off by the
// end of the text does not match.
TEST(BlocklistUpdate, CategoryRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"pornhub.example", "pornography"}, {"xxx.site", "pornography"},
      {"sexcasino.net", "pornography"},   // first rule wins
      {"CasinoRoyale", "malware"},        // case-sensitive
      {"casino.net", "gambling"},         {"poker.io", "gambling"},
      {"alphabet.com", "gambling"},       // contains "bet"
      {"drugstore.com", "drugs"},         {"weed.shop", "drugs"},
      {"game.io", "video_games"},         {"display.net", "video_games"},  // contains "play"
      {"social.ly", "social_media"},      {"myfacebook.net", "social_media"},
      {"twitter.evil", "social_media"},   {"instagram.x", "social_media"},
      {"x,gambling", "malware"},          // the whole line is the domain
      // The earlier rule wins wherever its keyword stands.
      {"betporn", "pornography"},         {"playsex", "pornography"},
      {"socialbetxx", "gambling"},        {"gameweed", "drugs"},
      {"instagramplay", "video_games"},   {"pokerxxx", "pornography"},
      {"pornporn", "pornography"},        {"po", "malware"},
      {"twitte", "malware"},              {"", "malware"},
      {"abc", "malware"},
  };
  // Calling the function directly lets the empty text be tested, which process would skip before
  // asking for a category.
  for (const auto& [domain, category] : cases)
    EXPECT_EQ(blocklist_update::feed_category(domain), category) << domain;
}

// Only the ends of a line are trimmed. Inner spaces, letter case and even a complete URL stay in
// the domain as written, and '#' makes a comment only as the first character after trimming.
TEST(BlocklistUpdate, LineRules) {
  EXPECT_EQ(parse("   \n\n#x\n   #x\na#b\n"), (Rows{{"a#b", "malware"}}));
  EXPECT_EQ(parse(" Foo Bar.COM \t"), (Rows{{"Foo Bar.COM", "malware"}}));
  EXPECT_EQ(parse("http://casino.example:8080/x"), (Rows{{"http://casino.example:8080/x", "gambling"}}));
  EXPECT_EQ(parse("a\nb\n"), (Rows{{"a", "malware"}, {"b", "malware"}}));  // no extra row
  // A carriage return left on a line would show up in the domain and make the two sides differ.
  EXPECT_EQ(parse("a\r\nb\r\n"), parse("a\nb\n"));
  EXPECT_EQ(parse("dup\ndup"), (Rows{{"dup", "malware"}, {"dup", "malware"}}));
  EXPECT_EQ(parse("\xE2\x80\x83" "game.io\xC2\x85"), (Rows{{"game.io", "video_games"}}));  // U+2003, U+0085
  EXPECT_EQ(parse("\t\xE2\x80\x83 game.io \xC2\xA0\t"), (Rows{{"game.io", "video_games"}}));  // mixed ends
  EXPECT_EQ(parse("\xE2\x80\x83#x\n\xC2\xA0"), Rows{});
  EXPECT_EQ(parse(""), Rows{});
}

// The domain is hashed with its case unchanged, as "CasinoRoyale" shows, followed directly by
// category and source.
TEST(BlocklistUpdate, RowShapeAndHash) {
  auto out = blocklist_update::process(test_fixture::key_values({{"feed_content", "abc\nCasinoRoyale"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(test_fixture::field_names(*out),
            (std::vector<std::string>{"domain", "category", "source", "added_ts", "blake3_hash"}));
  EXPECT_EQ(text(*out, "source", 0), "threat_feed");
  EXPECT_FALSE(test_fixture::unsigned64(*out, "added_ts", 0));
  // b3sum of "abcmalwarethreat_feed" and "CasinoRoyalemalwarethreat_feed".
  EXPECT_EQ(text(*out, "blake3_hash", 0), "64b5075f792cd8131deb89a06a0d4818d19f1b5ecf688a5b4baf9eecd721f1b4");
  EXPECT_EQ(text(*out, "blake3_hash", 1), "7898c454b9d6da2bce1e5a80e5f01b44a1e66009569d508fabf5d03ea70521ef");
}

// The last row with the exact key is the one read. A later null or empty value therefore hides the
// earlier "a" and gives no rows, but still a success with all five columns.
TEST(BlocklistUpdate, WhichFeedContentCounts) {
  EXPECT_EQ(rows_of(blocklist_update::process(test_fixture::key_values({{"feed_content", "a"}, {"feed_content", "b"}}))),
            (Rows{{"b", "malware"}}));
  struct Case { const char* name; record_batch::RecordBatch batch; };
  const std::vector<Case> empty_cases = {
      {"later null", test_fixture::key_values({{"feed_content", "a"}, {"feed_content", std::nullopt}})},
      {"later empty", test_fixture::key_values({{"feed_content", "a"}, {"feed_content", ""}})},
      {"other keys", test_fixture::key_values({{"file_content", "a"}, {"Feed_content", "b"}})},
      {"empty batch", test_fixture::key_values({})},
  };
  // The row count alone would also fit a batch without a schema, so the columns are counted too.
  for (const auto& c : empty_cases) {
    auto out = blocklist_update::process(c.batch);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->num_rows(), 0u) << c.name;
    EXPECT_EQ(out->num_columns(), 5u) << c.name;
  }
}

// The "key binary" batch lacks a value column as well, yet its error is about the key, so the key
// is checked first.
TEST(BlocklistUpdate, ColumnErrors) {
  struct Case { const char* name; record_batch::RecordBatch batch; const char* error; };
  const Case cases[] = {
      {"no key", test_fixture::batch({test_fixture::utf8("value", {"x"})}), "no key"},
      {"key binary", test_fixture::batch({test_fixture::utf8("key", {"k"}, record_batch::DataType::Binary)}), "key not Utf8"},
      {"no value", test_fixture::batch({test_fixture::utf8("key", {"feed_content"})}), "no value"},
      {"value large",
       test_fixture::batch({test_fixture::utf8("key", {"feed_content"}), test_fixture::utf8("value", {"a"}, record_batch::DataType::LargeUtf8)}),
       "value not Utf8"},
  };
  for (const auto& c : cases) {
    auto r = blocklist_update::process(c.batch);
    // Must end the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
}

}  // namespace

}  // namespace brindlewick
