// The URL check: the domains table (with the category's policy), the blocklist table,
// the built-in blocklist module, then the classifier chain. Every exit logs one
// traffic row; the chain's "allow" and "unknown" also queue the domain for crawling.
#pragma once

#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace brindlewick::url_check {

// The check could not begin: every connection slot the server gives URL checks stayed
// taken (see kCheckBeginWait). Answered busy; nothing was decided or logged.
struct CheckRefused {};

// The verdict object for the answer body, or CheckRefused. A failing or unreachable
// database fails open to the next tier; blocks on the database and, in the chain, on the
// local LLM server: run it off the I/O threads.
std::variant<nlohmann::json, CheckRefused> run_filter_pipeline(std::string_view url, std::string_view device_id);

}  // namespace brindlewick::url_check
