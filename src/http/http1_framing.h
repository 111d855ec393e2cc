// The checks on an HTTP/1 request head that decide how its body is framed, and the
// request target in origin form. A request whose framing is in doubt is refused and its
// connection closed: reading it one way while a proxy in front read it another would
// let a second request ride inside the body of the first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlewick::http {

// The head's field lines as (name, value) pairs, names in any case.
using HeadFields = std::vector<std::pair<std::string_view, std::string_view>>;

// 400 or 501 for a head that must be refused, nothing when it may be served.
// `raw_head`: the head's bytes as received (to find folded field lines).
std::optional<int> framing_error(unsigned version, const HeadFields& fields, std::string_view raw_head);

// "http://host/p?q" -> "/p?q" (absolute form, as sent to proxies); other targets as they are.
std::string origin_form(std::string_view target);

}  // namespace brindlewick::http
