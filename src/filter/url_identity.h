// What the URL check derives from the URL alone: its domain and its request identifier.
#pragma once

#include <string>
#include <string_view>

namespace brindlewick::url_check {

// The host that the table lookups, the log and the crawl queue use: trimmed, after the
// first "://", ending at "/", "?", "#" or "\\", without user information and port,
// lower case, one trailing dot removed. May be empty.
std::string extract_domain(std::string_view url);

// "req_" and the first 8 hexadecimal digits of the BLAKE3 digest of the URL as sent.
std::string filter_request_id(std::string_view url);

}  // namespace brindlewick::url_check
