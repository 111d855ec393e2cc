// The crawler's page extraction and its selector matcher on arbitrary bytes: the first
// line is a selector, the rest a page. Besides the sanitizers, checks the bounds the
// extraction promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cruncher-web-crawl/bounded_parse.h"
#include "cruncher-web-crawl/html_select.h"
#include "cruncher-web-crawl/page_extract.h"
#include "fuzz_require.h"

namespace brindlewick {
namespace {

using fuzz::require;

}  // namespace
}  // namespace brindlewick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlewick;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t eol = bytes.find('\n');
  const std::string_view selector_text = eol == std::string_view::npos ? bytes : bytes.substr(0, eol);
  const std::string_view page = eol == std::string_view::npos ? std::string_view() : bytes.substr(eol + 1);

  auto selector = html_select::compile(selector_text);
  auto extracted = page_extract::extract(page);
  // A page over the parser's budget is not parsed again below.
  if (!extracted) return 0;
  require(extracted->links.size() <= page_extract::kMaxLinks);
  for (size_t i = 1; i < extracted->links.size(); ++i) require(extracted->links[i] != extracted->links[i - 1]);
  if (!selector) return 0;
  const std::string html(page);
  const auto doc = bounded_parse::parse(html);
  if (!doc) return 0;
  size_t seen = 0;
  html_select::for_each_match(doc->output->root, *selector, [&](const GumboNode* node) {
    require(node->type == GUMBO_NODE_ELEMENT && html_select::matches(*selector, node->v.element));
    (void)html_select::text_of(node);
    return ++seen < 1000;
  });
  return 0;
}
