#include "cruncher-web-crawl/page_extract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cruncher-web-crawl/html_select.h"
#include "cruncher-web-crawl/parse_cost.h"

namespace {

using Strings = std::vector<std::string>;

page_extract::PageExtract parse(const std::string& html) {
  auto page = page_extract::extract(html);
  EXPECT_TRUE(page) << html;
  return page.value_or(page_extract::PageExtract{});
}

TEST(PageExtractTest, TitleIsTheFirstMatchUntrimmedWithEntitiesDecoded) {
  EXPECT_EQ(parse("<title>  A &amp; B </title><title>second</title>").title, "  A & B ");
  EXPECT_EQ(parse("<p>no title</p>").title, "");
  EXPECT_EQ(parse("").title, "");
}

TEST(PageExtractTest, MetaDescriptionMatchesTheNameExactly) {
  struct Case {
    std::string html, want;
  };
  const Case cases[] = {
      {R"(<meta name="description" content=" Learn things ">)", " Learn things "},
      {R"(<meta name="Description" content="x">)", ""},
      {R"(<meta name="description"><meta name="description" content="second">)", ""},
      {R"(<meta name="keywords" content="k"><meta name=description content="d">)", "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.html).meta_description, c.want) << c.html;
}

TEST(PageExtractTest, HeadingsComeInDocumentOrderTrimmedWithEmptiesKept) {
  auto page = parse("<h2> b </h2><div><h2>c<em>d</em></h2></div><h1>\xc2\xa0" "a\xe3\x80\x80</h1><h4>no</h4>"
                    "<h3>  </h3><template><h1>hidden</h1></template>");
  EXPECT_EQ(page.headings, (Strings{"b", "cd", "a", ""}));
}

TEST(PageExtractTest, LinksCollapseRunsThenKeepTwenty) {
  EXPECT_EQ(parse(R"(<a href="/a"></a><a href="/a"></a><a>no href</a><a href="/b"></a><a href="/a"></a>)").links,
            (Strings{"/a", "/b", "/a"}));
  std::string many;
  Strings first20;
  for (int i = 0; i < 25; ++i) {
    many += "<a href=\"/p" + std::to_string(i) + "\">x</a>";
    if (i < 20) first20.push_back("/p" + std::to_string(i));
  }
  EXPECT_EQ(parse(many).links, first20);
  EXPECT_EQ(parse(R"(<a href=" rel ">x</a>)").links, (Strings{" rel "}));
}

TEST(PageExtractTest, ScriptsNeedASource) {
  auto page = parse(R"(<script src="/a.js"></script><script>var analytics;</script><script src="/a.js"></script>)");
  EXPECT_EQ(page.scripts, (Strings{"/a.js", "/a.js"}));
}

TEST(HtmlSelectTest, CompilesOnlyTheSupportedGrammar) {
  EXPECT_TRUE(html_select::compile("h1, h2,h3"));
  EXPECT_TRUE(html_select::compile("meta[name='description']"));
  EXPECT_TRUE(html_select::compile("meta[name=\"description\"]"));
  EXPECT_TRUE(html_select::compile("script[src]"));
  for (const char* bad : {"", "a[", "a[]", "div > p", "a,", ".x", "a[href='x]", "a[href=x y]"})
    EXPECT_FALSE(html_select::compile(bad)) << bad;
}

TEST(ParseCostTest, PathologicalMarkupIsRefusedQuickly) {
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<div>";
  std::string unclosed_by_stray_ends;
  for (int i = 0; i < 50000; ++i) unclosed_by_stray_ends += "<div></p>";
  std::string attributes = "<div";
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=1";
  attributes += ">";
  for (const std::string* html : {&nested, &unclosed_by_stray_ends, &attributes}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(page_extract::extract(*html));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(ParseCostTest, LargeOrdinaryPagesPass) {
  std::string page = "<html><body>";
  for (int i = 0; i < 50000; ++i)
    page += "<div class=\"row\" id=\"r" + std::to_string(i) + "\"><p>text<li>item<a href=\"/x\">x</a></div>";
  page += "<script>if (a < b) { x = '<div><div><div>'; }</script></body></html>";
  EXPECT_TRUE(parse_cost::within_budget(page));
  std::string deep_but_fine;
  for (int i = 0; i < 1000; ++i) deep_but_fine += "<div>";
  EXPECT_TRUE(parse_cost::within_budget(deep_but_fine));
}

}  // namespace
