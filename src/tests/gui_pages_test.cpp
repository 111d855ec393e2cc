// The page routes' handlers: the page of a module's row, or the handler's own error page.
#include "pages/gui_pages.h"

#include <gtest/gtest.h>

#include "shapes.h"

namespace brindlewick {

namespace {

TEST(GuiPages, PageOrErrorPage) {
  // One value goes into each of the five columns, giving a batch of one row; of these, only
  // content appears in the result, unchanged and without a heading.
  shapes::DocumentColumns doc;
  doc.doc_id.append("id");
  doc.content.append("<p>the page</p>");
  doc.format.append("text/html");
  doc.encoding.append("utf-8");
  doc.metadata_json.append("{}");
  EXPECT_EQ(pages::page_or_error_page(doc.finish(), "Brindlewick"), "<p>the page</p>");

  // The heading is passed in by the caller and appears only on error pages. compute_error puts
  // "Compute error: " before its text, and the page adds "Error: " before that.
  const struct {
    record_batch::BatchResult result;
    std::string heading, page;
  } cases[] = {
      {record_batch::compute_error("no key"), "Brindlewick",
       "<html><body><h1>Brindlewick</h1><p>Error: Compute error: no key</p></body></html>"},
      {record_batch::compute_error("no request_id"), "Traffic Monitor",
       "<html><body><h1>Traffic Monitor</h1><p>Error: Compute error: no request_id</p></body></html>"},
      // An error text is shown as text.
      {record_batch::compute_error("no <b>x</b>"), "Brindlewick",
       "<html><body><h1>Brindlewick</h1><p>Error: Compute error: no &lt;b&gt;x&lt;/b&gt;</p></body></html>"},
      // A batch without a page row.
      {shapes::DocumentColumns().finish(), "Brindlewick",
       "<html><body><h1>Brindlewick</h1><p>Error: Compute error: no content</p></body></html>"},
  };
  for (const auto& c : cases) EXPECT_EQ(pages::page_or_error_page(c.result, c.heading), c.page);
}

TEST(GuiPages, HandlersAnswerHtmlWithStatus200) {
  const http::Request request;
  // Both handlers must keep the same signature, or this braced list would not compile. The request
  // is default-constructed.
  for (const auto& handler : {pages::gui_dash, pages::gui_traffic}) {
    const http::Response r = handler(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  }
  // Without a request_id this handler gives its error page, still with status 200, so a client
  // cannot tell failure by status. The dashboard needs nothing from the request, and only the
  // start of its page is compared.
  EXPECT_EQ(pages::gui_traffic(request).body,
            "<html><body><h1>Traffic Monitor</h1><p>Error: Compute error: no request_id</p></body></html>");
  EXPECT_TRUE(pages::gui_dash(request).body.starts_with("<!DOCTYPE html><html><head><title>Brindlewick"));
}

}  // namespace

}  // namespace brindlewick
