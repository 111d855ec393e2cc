// The host of a URL as the lookups see it (built-in blocklist, real-time decision,
// the URL check's domain). Rules, in order:
//   1. trim Unicode White_Space from both ends;
//   2. keep what follows the first "://" (the whole text when there is none);
//   3. the authority ends at the first "/", "?", "#" or "\\";
//   4. user information up to the last "@" of the authority is dropped;
//   5. the host ends at the first ":" (the port);
//   6. Unicode lower case;
//   7. one trailing "." is removed.
// Steps 3, 4 and 7 keep "http://u:p@site/", "site?x", "site#f", "site\\p" and "site."
// from walking past a lookup of "site".
#pragma once

#include <string>
#include <string_view>

namespace brindlewick::url_host {

std::string lookup_host(std::string_view url);

}  // namespace brindlewick::url_host
