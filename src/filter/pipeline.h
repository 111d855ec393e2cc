// The URL check: the domains table (with the category's policy), the blocklist table,
// the built-in blocklist module, then the classifier chain. Every exit logs one
// traffic row; the chain's "allow" and "unknown" also queue the domain for crawling.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace brindlewick::url_check {

// The verdict object for the answer body. Never fails; blocks on the database and,
// in the chain, on the local LLM server: run it off the I/O threads.
nlohmann::json run_filter_pipeline(std::string_view url, std::string_view device_id);

}  // namespace brindlewick::url_check
