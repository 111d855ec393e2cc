#include "classify-keyword/keyword_patterns.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "unicode_text.h"

namespace brindlewick::classify_keyword {

namespace {

// Compiled once per process. RE2 matching is const and safe from many threads.
struct Matcher {
  RE2::Set set{RE2::Options(), RE2::UNANCHORED};
  std::vector<std::unique_ptr<RE2>> single;

  Matcher() {
    for (std::string_view p : kPatterns) {
      set.Add(p, nullptr);
      single.push_back(std::make_unique<RE2>(p));
    }
    set.Compile();
  }

  // Lowest matching row. The set answers in one pass; should its DFA run out of memory
  // on some text, the patterns are tried one by one instead.
  std::optional<size_t> first_match(std::string_view text) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (set.Match(text, &hits, &info)) {
      size_t best = kPatterns.size();
      for (int h : hits) best = std::min(best, static_cast<size_t>(h));
      return best;
    }
    if (info.kind == RE2::Set::kNoError) return std::nullopt;
    for (size_t i = 0; i < single.size(); ++i)
      if (RE2::PartialMatch(text, *single[i])) return i;
    return std::nullopt;
  }
};

const Matcher& matcher() {
  static const Matcher m;
  return m;
}

}  // namespace

std::string keyword_host(std::string_view url) {
  std::string_view piece = url;
  if (auto first = url.find("://"); first != std::string_view::npos) {
    piece = url.substr(first + 3);
    piece = piece.substr(0, piece.find("://"));
  }
  piece = piece.substr(0, piece.find('/'));
  piece = piece.substr(0, piece.find(':'));
  std::string host;
  unicode_text::append_lower(host, piece);
  return host;
}

std::optional<KeywordMatch> match_url(std::string_view url) {
  const Matcher& m = matcher();
  std::string subject = keyword_host(url);
  const size_t host_len = subject.size();
  subject.push_back(' ');
  unicode_text::append_lower(subject, url);

  const auto row = m.first_match(subject);
  if (!row) return std::nullopt;
  const std::string_view host(subject.data(), host_len);
  return KeywordMatch{*row, RE2::PartialMatch(host, *m.single[*row])};
}

}  // namespace brindlewick::classify_keyword
