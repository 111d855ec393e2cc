// Percent-decoding of one URL path segment. "%XX" with two hexadecimal digits becomes
// that byte; a "%" not followed by two hexadecimal digits stays as it is; "+" is not a
// space in a path. The result may hold any bytes (NUL, invalid UTF-8): callers check.
#pragma once

#include <string>
#include <string_view>

namespace percent {

std::string decode(std::string_view segment);

}  // namespace percent
