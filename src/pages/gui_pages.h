// GET /gui and GET /traffic: the two page modules run on the fixed one-row key/value
// batch (key "test", value "brindlewick"); the answer is the page, or the handler's own
// error page, always with status 200 and an HTML content type.
#pragma once

#include <string>

#include "record_batch.h"
#include "http/types.h"

namespace brindlewick::pages {

// The body a page route serves for a module's result: the first row's `content`, or
// "<html><body><h1>" + heading + "</h1><p>Error: " + display text + "</p></body></html>".
std::string page_or_error_page(const record_batch::BatchResult& result, std::string_view heading);

http::Response gui_dash(const http::Request& request);
http::Response gui_traffic(const http::Request& request);

}  // namespace brindlewick::pages
