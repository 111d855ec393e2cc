// The parts of an unblock request's body that the review shows the model.
#pragma once

#include <string_view>

namespace brindlewick::ai_unblock_review {

// The first word of `body` that begins with "http://" or "https://" (case-sensitive),
// taken whole with any punctuation on it; "" when there is none. Words are separated by
// runs of characters with the Unicode White_Space property.
std::string_view page_address(std::string_view body);

// The first 500 characters (code points, never a cut inside one) of `body`.
std::string_view page_excerpt(std::string_view body);

}  // namespace brindlewick::ai_unblock_review
