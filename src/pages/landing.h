// GET /: the front end's index.html, read afresh on every request, or a small built-in
// page when that file cannot be served.
#pragma once

#include <string>
#include <string_view>

#include "http/types.h"

namespace brindlewick::pages {

inline constexpr std::string_view kLandingFallback =
    "<html><body><h1>Brindlewick</h1><p>Front end not found.</p></body></html>";

// The page for the file at `path`: its bytes when it is a regular file that reads whole
// and is valid UTF-8, else the fallback page. The file's bytes count against the memory
// budget while the answer is held: when they do not fit beside the requests in flight,
// the answer is 503 busy (the fallback would pass a passing shortage off as a missing
// front end).
http::Response landing_page_response(const std::string& path);

// The route handler for the page of the file at `index_path`. Blocks on the file system.
http::RawHandler landing_page(std::string index_path);

}  // namespace brindlewick::pages
