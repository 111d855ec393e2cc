// The server's route table: every route, one row each, in src/routes.cpp.
#pragma once

#include "http/router.h"

namespace brindlewick::routes {

inline constexpr std::string_view kStaticDir = "/opt/pellorix/brindlewick-app/static";

http::RouteTable build_route_table();

}  // namespace brindlewick::routes
