// GET /dashboard: the built-in status page of the filter with its URL test form.
#pragma once

#include <string_view>

#include "http/types.h"

namespace brindlewick::pages {

// The page, the same bytes on every request.
extern const std::string_view kDashboardPage;

// The route handler; reads nothing from the request.
http::Response dashboard(const http::Request& request);

}  // namespace brindlewick::pages
