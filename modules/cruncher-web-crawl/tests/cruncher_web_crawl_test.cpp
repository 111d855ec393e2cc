/*
 * Runs whole crawls against HTTP servers started inside the tests and compares the key/value pairs
 * that come back. Page, limit and fallback cases call compute_crawl directly, while process is fed
 * batches to pin how it picks its input rows. A crawl that cannot use its page still returns a
 * full report, built from the domain name, so failures are recognised by values such as page_count
 * "0" and not by an error. Loopback port 1 serves as the base URL where a test wants that
 * fallback.
 */
#include "cruncher-web-crawl/cruncher_web_crawl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "cruncher-web-crawl/content_flags.h"
#include "memory_budget.h"
#include "row_hash.h"
#include "test_support/fake_http_server.h"

namespace brindlewick {

namespace {

using kv_frame::Pairs;

const char kMathFun[] =
    R"(<html><head><title>Math Fun</title></head><body><h1>Play now</h1><a href="/game/1">go</a></body></html>)";

// Builds the flags text byte for byte, with keys in alphabetical order and no spaces. The same
// text goes into the expected hashes, so the layout matters as much as the values.
std::string flags_json(bool ads, bool edu, bool games, bool social, bool tracking, bool video) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"has_ads\":") + b(ads) + ",\"has_educational_content\":" + b(edu) + ",\"has_games\":" +
         b(games) + ",\"has_social_login\":" + b(social) + ",\"has_tracking\":" + b(tracking) +
         ",\"has_video_player\":" + b(video) + "}";
}

// Returns the first match. The two markers keep a key with a null value apart from a key that is
// not there, and both differ from an empty string.
std::string value_of(const Pairs& pairs, std::string_view key) {
  for (const auto& p : pairs)
    if (p.key == key) return p.value.value_or("<null>");
  return "<absent>";
}

class CrawlTest : public ::testing::Test {
 protected:
  fake_http::NoProxyEnv no_proxy_;
};

TEST_F(CrawlTest, FetchedPageGivesTheTenPairs) {
  fake_http::Server site(fake_http::reply(200, "text/html", kMathFun));
  const std::string url = site.url("/start");
  Pairs out = cruncher_web_crawl::compute_crawl("Math.example", url);
  const std::string flags = flags_json(false, false, true, false, false, false);
  // The hash covers the other values run together without separators, leaving out base_url. Here
  // that is domain, title, the empty description, flags, headings, links, then "1" and "340",
  // which is why the text ends in 1340.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"domain", "Math.example"}, {"base_url", url},          {"title", "Math Fun"},
      {"meta_description", ""},   {"content_flags", flags},   {"headings", R"(["Play now"])"},
      {"links_found", R"(["/game/1"])"}, {"page_count", "1"}, {"response_time_ms", "340"},
      {"blake3_hash", row_hash::blake3_hex("Math.exampleMath Fun" + flags + R"(["Play now"]["/game/1"]1340)")},
  };
  // Stops the test on a wrong count, since the loop indexes out by the positions of want.
  // Comparing by position also pins the order of the pairs.
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(out[i].key, want[i].first);
    EXPECT_EQ(out[i].value, want[i].second) << want[i].first;
  }
  auto seen = site.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/start");
}

TEST_F(CrawlTest, FlagTextJoinsSixPartsWithQuotedTails) {
  page_extract::PageExtract page;
  page.title = "Math Fun";
  page.headings = {"Play now"};
  page.links = {"/game/1"};
  // The empty description still takes its place, hence two spaces after the title. Links, scripts
  // and markup are the quoted tails, so the missing scripts show up as a pair of quotes.
  EXPECT_EQ(content_flags::flag_text(page, "<p a=\"1\">\\\t\r\n</p>"),
            "Math Fun  Play now \"/game/1\" \"\" \"<p a=\\\"1\\\">\\\\\\t\\r\\n</p>\"");
  // The explicit length of 10 bytes keeps the string from ending at its embedded NUL. Control
  // characters come out escaped, U+0085 among them though it takes two bytes, while the apostrophe
  // and the accented letter pass unchanged.
  EXPECT_EQ(content_flags::quoted(std::string("a\0b\x01\x7f\xc2\x85'\xc3\xa9", 10)),
            "\"a\\0b\\u{1}\\u{7f}\\u{85}'\xc3\xa9\"");
}

TEST_F(CrawlTest, ContentFlagsAreCaseSensitiveSubstringTests) {
  struct Case {
    std::string html;
    std::string flags;
  };
  // The first row reads as games because "display" contains "play". The inline script naming
  // analytics and adsense raises nothing, so those words do not count in page text. <VIDEO> and
  // <video> differ although HTML treats them as the same tag: the test is on the markup as
  // written, not on the parsed tree.
  const Case cases[] = {
      {"<p style=\"display:none\">x</p>", flags_json(false, false, true, false, false, false)},
      {R"(<link href="https://fonts.googleapis.com/css">)", flags_json(false, false, false, true, false, false)},
      {"<p>learning</p>", flags_json(false, true, false, false, false, false)},
      {R"(<script src="/js/head-scripts.js"></script>)", flags_json(true, false, false, false, false, false)},
      {R"(<script src="https://www.googletagmanager.com/gtag/js"></script>)",
       flags_json(false, false, false, true, true, false)},
      {"<script>var analytics = 'adsense';</script>", flags_json(false, false, false, false, false, false)},
      {"<VIDEO src=x></VIDEO> YouTube", flags_json(false, false, false, false, false, false)},
      {"<video src=x></video>", flags_json(false, false, false, false, false, true)},
      {"<p>youtube</p>", flags_json(false, false, false, false, false, true)},
      // "player" holds "play", so a player script also reads as games.
      {R"(<script src="/player.js"></script>)", flags_json(false, false, true, false, false, true)},
      {"<title>Online course</title>", flags_json(false, true, false, false, false, false)},
  };
  for (const auto& c : cases) {
    fake_http::Server site(fake_http::reply(200, "text/html", c.html));
    EXPECT_EQ(value_of(cruncher_web_crawl::compute_crawl("x", site.url("/")), "content_flags"), c.flags) << c.html;
  }
}

TEST_F(CrawlTest, EmptyPageIsStillAPage) {
  // An empty body counts as a fetched page: page_count is "1" and headings are "[]", where the
  // fallback report has "0" and its own title as a heading.
  fake_http::Server site(fake_http::reply(200, "text/html", ""));
  Pairs out = cruncher_web_crawl::compute_crawl("x", site.url("/"));
  EXPECT_EQ(value_of(out, "title"), "");
  EXPECT_EQ(value_of(out, "meta_description"), "");
  EXPECT_EQ(value_of(out, "headings"), "[]");
  EXPECT_EQ(value_of(out, "links_found"), "[]");
  EXPECT_EQ(value_of(out, "content_flags"), flags_json(false, false, false, false, false, false));
  EXPECT_EQ(value_of(out, "page_count"), "1");
  EXPECT_EQ(value_of(out, "response_time_ms"), "340");
}

TEST_F(CrawlTest, BodyIsReadInItsCharsetAndRedirectsAreFollowed) {
  fake_http::Server site(fake_http::reply(200, "text/html; charset=iso-8859-1", "<title>caf\xe9</title>"));
  // The target server has to exist first, because its URL goes into the Location header. The
  // redirect names no charset, so byte E9 can only become the UTF-8 pair C3 A9 through the final
  // response's header.
  fake_http::Reply moved = fake_http::reply(301, "text/html", "");
  moved.headers = {{"Location", site.url("/home")}};
  fake_http::Server hop(moved);
  EXPECT_EQ(value_of(cruncher_web_crawl::compute_crawl("x", hop.url("/")), "title"), "caf\xc3\xa9");
}

TEST_F(CrawlTest, UnusablePagesFallBackToTheDomainName) {
  fake_http::Server missing(fake_http::reply(404, "text/html", "<title>Not found</title>"));
  fake_http::Reply slow = fake_http::reply(200, "text/html", kMathFun);
  slow.delay = std::chrono::seconds(5);
  fake_http::Server slow_site(slow);
  std::string deep;
  // The pre-scan adds the depth at every opened tag, so its sum passes 200,000,000 at the 20,000th
  // <div>, long before the end of this page.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  fake_http::Server deep_site(fake_http::reply(200, "text/html", deep));

  // In order: an error status whose own title must not be reported, a port expected to refuse, a
  // URL without a scheme, a scheme other than HTTP, a reply delayed 5 s against a 300 ms limit,
  // and markup too deep to parse.
  for (const std::string& base : {missing.url("/"), std::string("http://127.0.0.1:1/"), std::string("noscheme.test"),
                                  std::string("file:///etc/hostname"), slow_site.url("/"), deep_site.url("/")}) {
    Pairs out = cruncher_web_crawl::compute_crawl("plain.example", base, std::chrono::milliseconds(300));
    EXPECT_EQ(value_of(out, "base_url"), base);
    EXPECT_EQ(value_of(out, "title"), "Unknown Site") << base;
    EXPECT_EQ(value_of(out, "page_count"), "0");
    EXPECT_EQ(value_of(out, "response_time_ms"), "0");
  }
}

// The page and its parse count against the memory budget: a page that does not fit
// beside what others hold is a page that could not be read, and nothing stays held.
TEST_F(CrawlTest, APageThatDoesNotFitTheMemoryBudgetIsUnreadable) {
  std::string page = kMathFun;
  while (page.size() < 250u * 1024) page += "<p>Some more text of the page, <b>bold</b> and plain.</p>";
  fake_http::Server site(fake_http::reply(200, "text/html", page));
  auto& budget = memory_budget::process();
  const size_t before = budget.in_use();
  struct Case {
    size_t left_free;
    const char* title;
  };
  const Case cases[] = {
      {128u << 10, "Unknown Site"},  // not even the body fits
      {1u << 20, "Unknown Site"},    // the body fits, its parse does not
      {64u << 20, "Math Fun"},
  };
  for (const auto& c : cases) {
    // Takes everything but left_free from the process-wide budget the crawl draws on. The
    // reservation ends with each round, so the next one starts from the same level.
    auto others = budget.try_reserve(budget.capacity() - budget.in_use() - c.left_free);
    ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(others));
    EXPECT_EQ(value_of(cruncher_web_crawl::compute_crawl("plain.example", site.url("/")), "title"), c.title)
        << c.left_free;
  }
  // The test's own reservations are gone by now, so a difference here would be memory still held
  // after a crawl.
  EXPECT_EQ(budget.in_use(), before);
}

TEST_F(CrawlTest, FallbackTableTakesTheFirstMatchingRow) {
  struct Case {
    std::string domain, title, meta, flags;
  };
  // "SchoolGames" contains both "school" and "game", and the gaming row wins. "reduce" matches
  // through the "edu" inside it, and capitals do not prevent a match. The last literal is split
  // because the C of COLE would otherwise be read as another hex digit of \x89.
  const Case cases[] = {
      {"SchoolGames.com", "Gaming Site", "Detected gaming domain", flags_json(true, false, true, false, true, false)},
      {"reduce.io", "Educational Site", "Detected education domain",
       flags_json(false, true, false, false, false, false)},
      {"MyInstagramFans.net", "Social Media Site", "Detected social media domain",
       flags_json(true, false, false, true, true, false)},
      {"\xc3\x89" "COLE.fr", "Unknown Site", "Unable to crawl", flags_json(false, false, false, false, false, false)},
  };
  for (const auto& c : cases) {
    Pairs out = cruncher_web_crawl::compute_crawl(c.domain, "http://127.0.0.1:1/");
    EXPECT_EQ(value_of(out, "domain"), c.domain);
    EXPECT_EQ(value_of(out, "title"), c.title);
    EXPECT_EQ(value_of(out, "meta_description"), c.meta);
    EXPECT_EQ(value_of(out, "content_flags"), c.flags);
    EXPECT_EQ(value_of(out, "headings"), "[\"" + c.title + "\"]");
    EXPECT_EQ(value_of(out, "links_found"), "[]");
  }
}

TEST_F(CrawlTest, EmptyDomainWithoutBaseUrlHashesTheFallbackReport) {
  Pairs out = cruncher_web_crawl::compute_crawl("", "");
  EXPECT_EQ(value_of(out, "base_url"), "http://");
  // The empty domain adds nothing in front, and the closing 00 is page_count followed by
  // response_time_ms.
  const std::string pre =
      R"(Unknown SiteUnable to crawl{"has_ads":false,"has_educational_content":false,"has_games":false,)"
      R"("has_social_login":false,"has_tracking":false,"has_video_player":false}["Unknown Site"][]00)";
  EXPECT_EQ(value_of(out, "blake3_hash"), row_hash::blake3_hex(pre));
  // Both sides of the check above use blake3_hex, so a change in the hash itself would go
  // unnoticed there; this fixed prefix catches it.
  EXPECT_EQ(row_hash::blake3_hex(pre).substr(0, 8), "5e1b0804");
}

TEST_F(CrawlTest, ProcessNeedsTheExactKeyDomain) {
  auto batch = [](const Pairs& rows) { return kv_frame::to_batch(rows).value(); };
  // An empty batch and a key differing only in case fail alike, so the key is matched exactly.
  for (const Pairs& rows : {Pairs{}, Pairs{{"Domain", "x"}}}) {
    auto r = cruncher_web_crawl::process(batch(rows));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "missing domain");
  }
  // With several domain rows the last one wins, and the null between them does no harm.
  auto r = cruncher_web_crawl::process(
      batch({{"domain", "a"}, {"domain", std::nullopt}, {"domain", "b"}, {"base_url", "http://127.0.0.1:1/"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->num_rows(), 10u);
  // Column 1 holds the values in report order: row 0 is the domain, row 1 the base URL, row 2 the
  // title.
  const auto* values = r->column(1)->as<record_batch::StringColumn>();
  EXPECT_EQ(values->value(0), "b");
  EXPECT_EQ(values->value(1), "http://127.0.0.1:1/");

  // A null domain is the empty domain; an empty base URL counts as absent.
  auto empty = cruncher_web_crawl::process(batch({{"domain", std::nullopt}, {"base_url", ""}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->column(1)->as<record_batch::StringColumn>()->value(1), "http://");
  EXPECT_EQ(empty->column(1)->as<record_batch::StringColumn>()->value(2), "Unknown Site");
}

}  // namespace

}  // namespace brindlewick
