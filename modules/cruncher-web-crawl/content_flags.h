// The six content flags of a crawled site: from a fetched page by substring tests, or
// from the domain name alone when the page could not be fetched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cruncher-web-crawl/page_extract.h"

namespace brindlewick::content_flags {

struct ContentFlags {
  bool has_ads = false;
  bool has_educational_content = false;
  bool has_games = false;
  bool has_social_login = false;
  bool has_tracking = false;
  bool has_video_player = false;
};

// The compact JSON object, members in ascending order.
std::string to_json(const ContentFlags& flags);

// A text between double quotes with \\, \", \t, \r, \n, \0 escaped and other control
// characters written as \u{h}.
std::string quoted(std::string_view text);

// The text most tests search: title, meta description, headings, then the quoted links,
// scripts and body, joined by single spaces.
std::string flag_text(const page_extract::PageExtract& page, std::string_view body);

// Nullopt when the memory budget cannot hold the searched text now (a busy refusal is
// reported by the budget).
std::optional<ContentFlags> from_page(const page_extract::PageExtract& page, std::string_view body);

struct DomainGuess {
  std::string_view title;
  std::string_view meta_description;
  ContentFlags flags;
};
// The first row of the fallback table whose word the lower-cased domain contains.
DomainGuess from_domain(std::string_view domain);

}  // namespace brindlewick::content_flags
