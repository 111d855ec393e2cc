/*
 * Turns raw markup into a PageExtract in three stages: a linear pre-scan, a bounded parse, then
 * one tree walk per selector. Either of the first two can refuse the page, and so can the heading
 * walk. In the walks a callback returns false to stop and true to go on to the next match.
 */
#include "cruncher-web-crawl/page_extract.h"

#include "cruncher-web-crawl/html_select.h"
#include "cruncher-web-crawl/parse_cost.h"
#include "unicode_text.h"

namespace brindlewick::page_extract {
namespace {

constexpr size_t kHeadingTextSlack = 1u << 20;

struct Selectors {
  html_select::Selector title, meta, headings, links, scripts;
};

const Selectors& selectors() {
  static const Selectors s{
      *html_select::compile("title"),
      *html_select::compile("meta[name='description']"),
      *html_select::compile("h1, h2, h3"),
      *html_select::compile("a"),
      *html_select::compile("script[src]"),
  };
  return s;
}

}  // namespace

std::optional<PageExtract> extract(std::string_view html, const bounded_parse::Limits& limits) {
  // Must come before the parse, so that refused markup costs one scan and builds no tree.
  if (!parse_cost::within_budget(html)) return std::nullopt;
  const auto doc = bounded_parse::parse(html, limits);
  if (!doc) return std::nullopt;
  const GumboNode* root = doc->output->document;
  const Selectors& sel = selectors();
  PageExtract page;

  html_select::for_each_match(root, sel.title, [&](const GumboNode* n) {
    page.title = html_select::text_of(n);
    return false;
  });
  html_select::for_each_match(root, sel.meta, [&](const GumboNode* n) {
    // A first match without content yields "" and still ends the walk, so a later description is
    // not consulted.
    page.meta_description = std::string(html_select::attribute(n->v.element, "content").value_or(""));
    return false;
  });
  // Headings nest (<h1><div><h2>...), and each one's text holds all nested below it.
  size_t heading_budget = 2 * html.size() + kHeadingTextSlack;
  bool headings_within = true;
  html_select::for_each_match(root, sel.headings, [&](const GumboNode* n) {
    auto heading = html_select::text_of(n, heading_budget);
    // The assignment both records the failure and, being false, stops the walk.
    if (!heading) return headings_within = false;
    page.headings.emplace_back(unicode_text::trim(*heading));
    return true;
  });
  if (!headings_within) return std::nullopt;
  html_select::for_each_match(root, sel.links, [&](const GumboNode* n) {
    auto href = html_select::attribute(n->v.element, "href");
    if (!href) return true;
    // Only the last kept link is compared: /a /a /b /a gives /a /b /a.
    if (page.links.empty() || page.links.back() != *href) {
      // Checked after the comparison, so a repeat of the twentieth link does not end the walk.
      if (page.links.size() == kMaxLinks) return false;
      page.links.emplace_back(*href);
    }
    return true;
  });
  html_select::for_each_match(root, sel.scripts, [&](const GumboNode* n) {
    page.scripts.emplace_back(html_select::attribute(n->v.element, "src").value_or(""));
    return true;
  });
  return page;
}

}  // namespace brindlewick::page_extract
