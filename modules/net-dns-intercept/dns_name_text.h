// The presentation text of a DNS name read from a message.
#pragma once

#include <string>
#include <string_view>

namespace brindlewick::net_dns_intercept {

// `wire` is an uncompressed wire-format name: length-prefixed labels ending with the
// zero-length root label. The text joins the labels with "." and ends with "." (the root
// alone is "."). Inside a label, letters, digits and "_" stand as themselves, "-" too
// except first, "*" only first; other printable ASCII gets a backslash before it, and a
// space, control bytes and bytes from 0x7F up become a backslash and three octal digits.
// A label starting with "xn--" that converts by UTS #46 ToUnicode without error is
// written in Unicode instead. Bytes after a label length that overruns `wire` are left out.
std::string name_text(std::string_view wire);

}  // namespace brindlewick::net_dns_intercept
