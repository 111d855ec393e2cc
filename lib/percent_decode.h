// Percent-decoding of one URL path segment. "%XX" with two hexadecimal digits becomes
// that byte; "+" is not a space in a path. The result may hold any bytes (NUL, invalid
// UTF-8): callers check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlewick::percent_decode {

// A "%" not followed by two hexadecimal digits stays as it is.
std::string decode(std::string_view segment);
// Nothing when a "%" is not followed by two hexadecimal digits (the static files'
// paths, which refuse what they cannot read exactly).
std::optional<std::string> decode_strict(std::string_view segment);

}  // namespace brindlewick::percent_decode
