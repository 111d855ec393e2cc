/*
 * Checks the built-in domain table and the host lookup over it. One test walks the entries and
 * holds them to a fixed shape: unique names without capitals or a trailing dot, each in a known
 * category. The other tries listed hosts, names below them and near misses.
 */
#include "builtin_blocklist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "filter_terms.h"

namespace brindlewick {

namespace {

TEST(BuiltinBlocklist, TableInvariants) {
  std::map<std::string, int> per_category;
  std::set<std::string_view> domains;
  int three_label = 0;
  for (const auto& e : builtin_blocklist::kKnownDomains) {
    // insert reports false in second when the domain was already there.
    EXPECT_TRUE(domains.insert(e.domain).second) << "duplicate " << e.domain;
    EXPECT_TRUE(filter_terms::is_filter_category(e.category)) << e.category;
    EXPECT_TRUE(std::none_of(e.domain.begin(), e.domain.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    EXPECT_NE(e.domain.back(), '.');
    // Labels are dots plus one, so "mail.yahoo.com" has two dots and three labels.
    const auto labels = std::count(e.domain.begin(), e.domain.end(), '.') + 1;
    if (labels == 3) {
      ++three_label;
      EXPECT_EQ(e.category, "web_mail");
    } else {
      EXPECT_EQ(labels, 2) << e.domain;
    }
    ++per_category[std::string(e.category)];
  }
  EXPECT_EQ(three_label, 1);
  const std::map<std::string, int> expected = {
      {"social_media", 5},    {"video_games", 3},    {"pornography", 2},
      {"gambling", 2},        {"streaming_media", 2}, {"ecommerce_shopping", 2},
      {"chat_messaging", 1},  {"social_networking", 1}, {"search_engines", 1},
      {"web_mail", 1}};
  // Comparing whole maps also catches a category missing from the expected list; adding a domain
  // means updating its count here.
  EXPECT_EQ(per_category, expected);
}

TEST(BuiltinBlocklist, ParentWalk) {
  using builtin_blocklist::find_host;
  EXPECT_EQ(find_host("bet365.com"), "gambling");
  EXPECT_EQ(find_host("a.b.www.bet365.com"), "gambling");
  EXPECT_EQ(find_host("xbet365.com"), std::nullopt);  // glued letters are no parent
  EXPECT_EQ(find_host("com"), std::nullopt);
  EXPECT_EQ(find_host(""), std::nullopt);
  EXPECT_EQ(find_host("a..bet365.com"), "gambling");  // empty labels are kept and walked past
  // The web-mail host matches itself and the names below it, never its bare site.
  EXPECT_EQ(find_host("mail.yahoo.com"), "web_mail");
  EXPECT_EQ(find_host("a.mail.yahoo.com"), "web_mail");
  EXPECT_EQ(find_host("yahoo.com"), std::nullopt);
}

}  // namespace

}  // namespace brindlewick
