// Reading the first question of a DNS message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlewick::net_dns_intercept {

// The presentation text (dns_name_text.h) of the first question's name, or nullopt when
// `message` is not one whole DNS message or asks no question. The whole message is read:
// the 12-byte header, then every question and record that the header's counts announce
// (compressed names included), each record's data ending exactly where its length says;
// bytes after the last one are ignored. Only the operation codes 0 (query), 2 (status),
// 4 (notify) and 5 (update) are messages.
std::optional<std::string> first_question_text(std::string_view message);

}  // namespace brindlewick::net_dns_intercept
