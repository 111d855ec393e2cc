#include "ai-unblock-review/page_address.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brindlewick::ai_unblock_review {
namespace {

constexpr int32_t kExcerptCharacters = 500;
constexpr size_t kMaxCharacterBytes = 4;

// ICU's UTF-8 macros index with 32-bit integers; texts beyond that range are read only
// up to it.
int32_t scan_length(std::string_view s) {
  return static_cast<int32_t>(std::min<size_t>(s.size(), std::numeric_limits<int32_t>::max() - 1));
}

bool begins_with_scheme(std::string_view word) {
  return word.starts_with("http://") || word.starts_with("https://");
}

}  // namespace

std::string_view page_address(std::string_view body) {
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const int32_t length = scan_length(body);
  int32_t i = 0;
  int32_t word_start = -1;
  while (i <= length) {
    const int32_t at = i;
    bool separator = true;  // the end of the body closes the last word
    if (i < length) {
      UChar32 c;
      U8_NEXT(p, i, length, c);
      // An ill-formed byte is part of a word, never a separator.
      separator = c >= 0 && u_isUWhiteSpace(c);
    } else {
      ++i;
    }
    if (!separator) {
      if (word_start < 0) word_start = at;
    } else if (word_start >= 0) {
      const std::string_view word = body.substr(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start));
      if (begins_with_scheme(word)) return word;
      word_start = -1;
    }
  }
  return {};
}

std::string_view page_excerpt(std::string_view body) {
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const int32_t length = scan_length(body.substr(0, kExcerptCharacters * kMaxCharacterBytes));
  int32_t end = 0;
  // U8_FWD_N stops at the end of the text; an ill-formed sequence counts as one character.
  U8_FWD_N(p, end, length, kExcerptCharacters);
  return body.substr(0, static_cast<size_t>(end));
}

}  // namespace brindlewick::ai_unblock_review
