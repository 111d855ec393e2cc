#include "cruncher-web-crawl/page_extract.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "cruncher-web-crawl/bounded_parse.h"
#include "cruncher-web-crawl/html_select.h"
#include "cruncher-web-crawl/parse_cost.h"
#include "memory_budget.h"

namespace brindlewick {

namespace {

using Strings = std::vector<std::string>;

// The parse's default limits but for the wall clock, which a busy machine would pass:
// what a parse may do is bounded by its CPU time and memory.
const bounded_parse::Limits kNoWallClock{.max_wall_time = std::chrono::hours(24)};

page_extract::PageExtract parse(const std::string& html) {
  auto page = page_extract::extract(html, kNoWallClock);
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

TEST(ParseCostTest, PathologicalMarkupIsRefusedBeforeTheParse) {
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "<div>";
  std::string unclosed_by_stray_ends;
  for (int i = 0; i < 50000; ++i) unclosed_by_stray_ends += "<div></p>";
  std::string attributes = "<div";
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=1";
  attributes += ">";
  for (const std::string* html : {&nested, &unclosed_by_stray_ends, &attributes}) {
    EXPECT_FALSE(parse_cost::within_budget(*html));
    EXPECT_FALSE(page_extract::extract(*html));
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

std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Inside <svg> and <math> the parser has no raw-text elements, nests tags that never nest
// in HTML, and reads HTML again inside integration points: markup the scan must not take
// for text or for flat.
TEST(ParseCostTest, ForeignContentIsReadAsTheParserReadsIt) {
  const std::string cases[] = {
      "<html><body><svg><style>" + repeat("<g>", 400000),
      "<html><body><svg><plaintext>" + repeat("<g>", 400000),
      "<svg><script>" + repeat("<g>", 100000) + "</script>",
      "<html><body><svg><title>" + repeat("<div>", 200000),
      "<svg><title>" + repeat("<div>", 100000) + "</title>",
      "<math><mi>" + repeat("<span>", 100000),
      "<svg><foreignObject><textarea>" + repeat("<div>", 100000) + "</textarea>",
      "<svg>" + repeat("<tr>", 100000),
      "<svg>" + repeat("<input>", 100000),
      "<svg>" + repeat("<option>", 100000),
      // An end tag of foreign content does not close it while HTML is open inside.
      "<svg><title><div></svg></div><title>" + repeat("<div>", 100000),
      "<svg><desc><b></desc></svg><style>" + repeat("<div/>", 100000),
      // Self-closing means nothing to HTML inside an integration point.
      "<svg><title>" + repeat("<div/>", 100000),
      // "<!-->" is a whole comment, not the start of one running to the end.
      "<!-->" + repeat("<div>", 100000),
      "<!--->" + repeat("<div>", 100000),
      "<!-- a --!>" + repeat("<div>", 100000),
      // Unclosed raw text inside foreign content is read on as markup.
      "<svg><title><style><!--</style>" + repeat("<div>", 100000),
  };
  for (const auto& html : cases) EXPECT_FALSE(parse_cost::within_budget(html)) << html.substr(0, 60);
}

TEST(ParseCostTest, PagesWithInlineSvgStillPass) {
  const std::string icon =
      R"(<svg viewBox="0 0 24 24" aria-hidden="true"><title>Search</title><desc>A lens</desc>)"
      R"(<path d="M1 1h2"/><g><circle r="3"/><rect width="2"></rect></g><use href="#i" /></svg>)";
  auto page = [&](int icons, int rows) {
    std::string html = "<html><head><style>a > b { }</style></head><body>" + repeat(icon, icons);
    html += "<math><mi>x</mi><mo>+</mo><mn>1</mn></math><svg><foreignObject width=\"10\"></foreignObject></svg>";
    html += "<script>if (a < b) { x = '<div><div>'; }</script><h1>Rows</h1><table>";
    html += repeat("<tr><td>cell<td><input name=\"q\"><br><img src=\"/i.png\">", rows);
    return html + "</table><svg/><plaintext></body></html>";
  };
  EXPECT_TRUE(parse_cost::within_budget(page(200, 30000)));
  auto extracted = page_extract::extract(page(20, 2000), kNoWallClock);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->headings, (Strings{"Rows"}));
}

// Each character of text looks up the last open formatting element in the stack, from the
// bottom: text under a formatting element opened deep down costs the depth per byte.
TEST(ParseCostTest, TextUnderADeepFormattingElementCostsTheDepth) {
  const std::string deep = repeat("<div>", 10000);
  EXPECT_FALSE(parse_cost::within_budget(deep + "<b>" + std::string(1000000, 'x')));
  EXPECT_FALSE(parse_cost::within_budget(deep + "<font>" + repeat("<<", 500000)));
  EXPECT_TRUE(parse_cost::within_budget(deep + "<b>bold</b>" + std::string(1000000, 'x')));
  EXPECT_TRUE(parse_cost::within_budget("<b>" + std::string(1000000, 'x')));
}

// The parse's own bounds hold whatever the pre-scan lets through.
TEST(BoundedParseTest, DeepNestingIsReleasedWithoutRecursion) {
  const std::string html = "<svg>" + repeat("<g>", 500000);
  memory_budget::Budget roomy(size_t{1} << 30);
  auto doc = bounded_parse::parse(html, {.max_bytes = size_t{1} << 30,
                                         .max_cpu_time = std::chrono::minutes(5),
                                         .max_wall_time = kNoWallClock.max_wall_time,
                                         .budget = &roomy});
  ASSERT_TRUE(doc);
  size_t depth = 0;
  for (const GumboNode* node = doc->output->root; node->type == GUMBO_NODE_ELEMENT && node->v.element.children.length > 0;
       node = static_cast<const GumboNode*>(node->v.element.children.data[node->v.element.children.length - 1]))
    ++depth;
  EXPECT_GT(depth, 500000u);
}

TEST(BoundedParseTest, AParseOverALimitIsAbandoned) {
  const std::string page = repeat("<p class=x>some text <b>bold</b></p>", 10000);
  EXPECT_TRUE(bounded_parse::parse(page, kNoWallClock));
  EXPECT_FALSE(bounded_parse::parse(page, {.max_bytes = 64 * 1024, .max_wall_time = kNoWallClock.max_wall_time}));
  EXPECT_FALSE(bounded_parse::parse(
      page, {.max_cpu_time = std::chrono::nanoseconds::zero(), .max_wall_time = kNoWallClock.max_wall_time}));
  EXPECT_FALSE(bounded_parse::parse(page, {.max_wall_time = std::chrono::steady_clock::duration::zero()}));
  // The pre-scan allows 400 levels of formatting elements; reopened in every block they
  // would take hundreds of millions of nodes.
  const std::string reopened = "<div>" + [] {
    std::string b;
    for (int i = 0; i < 400; ++i) b += "<b id=" + std::to_string(i) + ">";
    return b;
  }() + "</div>" + repeat("<div>x</div>", 400000);
  EXPECT_FALSE(bounded_parse::parse(reopened, kNoWallClock));
}

// The parse reserves what it holds from the memory budget as it grows, holds it while
// the document lives, and is abandoned when the budget refuses more.
TEST(BoundedParseTest, TheParseHoldsItsPartOfTheBudget) {
  const std::string page = repeat("<p class=x>some text <b>bold</b></p>", 10000);
  memory_budget::Budget budget(size_t{64} << 20);
  {
    auto doc = bounded_parse::parse(page, {.max_wall_time = kNoWallClock.max_wall_time, .budget = &budget});
    ASSERT_TRUE(doc);
    EXPECT_GT(budget.in_use(), page.size());
  }
  EXPECT_EQ(budget.in_use(), 0u);

  auto others = budget.try_reserve(budget.capacity() - (size_t{1} << 20));
  ASSERT_TRUE(std::holds_alternative<memory_budget::Reservation>(others));
  EXPECT_FALSE(bounded_parse::parse(page, {.max_wall_time = kNoWallClock.max_wall_time, .budget = &budget}));
  EXPECT_EQ(budget.in_use(), budget.capacity() - (size_t{1} << 20));
}

// Two megabytes of the densest markup would take about 150 MiB of tree; the cap refuses
// it, while a large page of ordinary markup fits.
TEST(BoundedParseTest, TheCapRefusesDenseMarkupOfAFullPage) {
  memory_budget::Budget roomy(size_t{1} << 30);
  const bounded_parse::Limits limits{.max_cpu_time = std::chrono::minutes(5),
                                     .max_wall_time = kNoWallClock.max_wall_time,
                                     .budget = &roomy};
  const std::string dense = repeat("<br>", 512 << 10);  // 2 MiB
  EXPECT_TRUE(parse_cost::within_budget(dense));
  EXPECT_FALSE(bounded_parse::parse(dense, limits));
  const std::string ordinary =
      repeat("<div class=\"row\"><h2>A heading</h2><p>Some text of a paragraph, <a href=\"/x\">a link</a>.</p></div>",
             10000);  // 0.9 MB
  EXPECT_TRUE(bounded_parse::parse(ordinary, limits));
}

// The parse is bounded by the CPU time its thread spends: a thread held off the CPU (here
// in a signal handler that sleeps past the parse's CPU limit) still finishes its parse.
TEST(BoundedParseTest, TimeOffTheCpuDoesNotCount) {
  static std::atomic<bool> parsing{false};
  static std::atomic<bool> slept_while_parsing{false};
  struct sigaction hold_off {};
  hold_off.sa_handler = [](int) {
    if (parsing.load()) slept_while_parsing.store(true);
    timespec two_seconds{2, 0};
    while (::nanosleep(&two_seconds, &two_seconds) != 0) {
    }
  };
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &hold_off, &before), 0);
  const std::string page = repeat("<p class=x>some text <b>bold</b></p>", 10000);
  // The CPU limit (1.5 s) is below the two seconds spent off the CPU.
  const bounded_parse::Limits limits = kNoWallClock;

  for (int attempt = 0; attempt < 5 && !slept_while_parsing; ++attempt) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    bool parsed = false;
    std::thread parser([&] {
      started = true;
      parsing = true;
      parsed = bounded_parse::parse(page, limits).has_value();
      parsing = false;
      finished = true;
    });
    clockid_t parser_cpu{};
    ASSERT_EQ(::pthread_getcpuclockid(parser.native_handle(), &parser_cpu), 0);
    while (!started) std::this_thread::yield();
    // Once the parser has spent a little CPU it is inside the parse.
    timespec t0{}, t{};
    ::clock_gettime(parser_cpu, &t0);
    do {
      std::this_thread::yield();
      ::clock_gettime(parser_cpu, &t);
    } while (!finished && (t.tv_sec - t0.tv_sec) * 1'000'000'000L + (t.tv_nsec - t0.tv_nsec) < 1'000'000L);
    if (!finished) ::pthread_kill(parser.native_handle(), SIGUSR1);
    parser.join();
    EXPECT_TRUE(parsed);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_TRUE(slept_while_parsing) << "the parse always ended before the signal came";
}

// Each stray </p> walks the whole stack of open elements; the pre-scan does not charge
// end tags, the parse's deadline stops it (a minute of parsing otherwise).
TEST(BoundedParseTest, MarkupThePreScanPassesStopsAtTheDeadline) {
  const std::string html = repeat("<div>", 15000) + repeat("</p>", 1000000);
  EXPECT_TRUE(parse_cost::within_budget(html));
  EXPECT_FALSE(page_extract::extract(html, kNoWallClock));
}

TEST(PageExtractTest, NestedHeadingsKeepTheirTextsUnlessTheyOutgrowThePage) {
  EXPECT_EQ(parse("<h1>a<div><h2>b<div><h3>c</h3></div></h2></div></h1>").headings, (Strings{"abc", "bc", "c"}));
  const std::string nested = repeat("<h1><div>", 5000) + std::string(100000, 'x');
  EXPECT_TRUE(parse_cost::within_budget(nested));
  EXPECT_FALSE(page_extract::extract(nested, kNoWallClock));
}

}  // namespace

}  // namespace brindlewick
