#include "cruncher-web-crawl/page_extract.h"

#include <memory>

#include <gumbo.h>

#include "cruncher-web-crawl/html_select.h"
#include "cruncher-web-crawl/parse_cost.h"
#include "text.h"

namespace page_extract {
namespace {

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

GumboOptions parse_options() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;  // each recorded error copies the open-element stack
  return o;
}

struct OutputDeleter {
  void operator()(GumboOutput* out) const {
    const GumboOptions o = parse_options();
    gumbo_destroy_output(&o, out);
  }
};

}  // namespace

std::optional<PageExtract> extract(std::string_view html) {
  if (!parse_cost::within_budget(html)) return std::nullopt;
  const GumboOptions options = parse_options();
  std::unique_ptr<GumboOutput, OutputDeleter> doc(gumbo_parse_with_options(&options, html.data(), html.size()));
  if (!doc) return std::nullopt;
  const GumboNode* root = doc->document;
  const Selectors& sel = selectors();
  PageExtract page;

  html_select::for_each_match(root, sel.title, [&](const GumboNode* n) {
    page.title = html_select::text_of(n);
    return false;
  });
  html_select::for_each_match(root, sel.meta, [&](const GumboNode* n) {
    page.meta_description = std::string(html_select::attribute(n->v.element, "content").value_or(""));
    return false;
  });
  html_select::for_each_match(root, sel.headings, [&](const GumboNode* n) {
    page.headings.emplace_back(text::trim(html_select::text_of(n)));
    return true;
  });
  html_select::for_each_match(root, sel.links, [&](const GumboNode* n) {
    auto href = html_select::attribute(n->v.element, "href");
    if (!href) return true;
    if (page.links.empty() || page.links.back() != *href) {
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

}  // namespace page_extract
