/*
 * Turns fixed-word searches into six booleans, either over a fetched page or over the domain name
 * alone. For a page, from_page measures the searched text first, reserves that much of the memory
 * budget and then has flag_text build it. The measuring and building passes share quote_one, so
 * the reserved size and the written text agree byte for byte. Page searches are case-sensitive,
 * while the domain is lower-cased before its search. No state is kept between calls.
 */
#include "cruncher-web-crawl/content_flags.h"

#include <initializer_list>
#include <variant>

#include <nlohmann/json.hpp>

#include "json_write.h"
#include "memory_budget.h"
#include "unicode_text.h"

namespace brindlewick::content_flags {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Each entry is searched on its own, so a word cannot match across the boundary between two
// entries.
bool any_contains(const std::vector<std::string>& texts, std::initializer_list<std::string_view> words) {
  for (const auto& t : texts)
    if (contains_any(t, words)) return true;
  return false;
}

// Empty parts still get their separator, which is why joined_size can count one space less than
// the number of parts.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

void append_code_point(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u{");
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (cp >> shift) & 0xF;
    // Once a digit is out, later zeros count, so 0x80 gives 80 and not 8; the last digit is
    // written even for zero, so the braces are not left empty.
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

}  // namespace

// The JSON object sorts its keys itself, so the order of these assignments does not decide the
// output order.
std::string to_json(const ContentFlags& f) {
  nlohmann::json j = nlohmann::json::object();
  j["has_ads"] = f.has_ads;
  j["has_educational_content"] = f.has_educational_content;
  j["has_games"] = f.has_games;
  j["has_social_login"] = f.has_social_login;
  j["has_tracking"] = f.has_tracking;
  j["has_video_player"] = f.has_video_player;
  return json_write::to_json(j);
}

namespace {

// Quotes the byte at `i` as quoted() does (a C1 control takes two bytes: `i` then moves
// to the second), writing through `out` when given; returns the length written.
size_t quote_one(std::string_view text, size_t& i, std::string* out) {
  // Unsigned, because a plain char may be negative from 0x80 up and would then pass the test for
  // values below 0x20.
  const unsigned char c = static_cast<unsigned char>(text[i]);
  std::string_view escape;
  switch (c) {
    case '\\': escape = "\\\\"; break;
    case '"': escape = "\\\""; break;
    case '\t': escape = "\\t"; break;
    case '\r': escape = "\\r"; break;
    case '\n': escape = "\\n"; break;
    case '\0': escape = "\\0"; break;
    default: break;
  }
  if (!escape.empty()) {
    if (out) out->append(escape);
    return escape.size();
  }
  uint32_t control = 0x100;  // none
  if (c < 0x20 || c == 0x7f) {
    control = c;
  } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
    control = static_cast<unsigned char>(text[++i]);  // a C1 control
  }
  if (control == 0x100) {
    if (out) out->push_back(static_cast<char>(c));
    return 1;
  }
  if (out) append_code_point(*out, control);
  // Four characters are fixed, and one or two digits follow: 0x07 takes 5 and 0x1f takes 6. No
  // control reaching this point exceeds 0x9f, so two digits suffice.
  return control < 0x10 ? 5 : 6;  // \u{h} or \u{hh}
}

size_t quoted_size(std::string_view text) {
  // Starts at 2 for the surrounding quotes.
  size_t n = 2;
  for (size_t i = 0; i < text.size(); ++i) n += quote_one(text, i, nullptr);
  return n;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) quote_one(text, i, &out);
  out.push_back('"');
}

size_t joined_size(const std::vector<std::string>& parts) {
  size_t n = parts.empty() ? 0 : parts.size() - 1;
  for (const auto& p : parts) n += p.size();
  return n;
}

// The length of flag_text(page, body), found without building it.
size_t flag_text_size(const page_extract::PageExtract& page, std::string_view body) {
  // The 5 counts the single spaces between the six pieces. A change to what flag_text appends must
  // be mirrored here, or the reservation no longer fits the text.
  return page.title.size() + page.meta_description.size() + joined_size(page.headings) +
         quoted_size(joined(page.links)) + quoted_size(joined(page.scripts)) + quoted_size(body) + 5;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(quoted_size(text));
  append_quoted(out, text);
  return out;
}

std::string flag_text(const page_extract::PageExtract& page, std::string_view body) {
  std::string out;
  out.reserve(flag_text_size(page, body));
  out.append(page.title).push_back(' ');
  out.append(page.meta_description).push_back(' ');
  out.append(joined(page.headings)).push_back(' ');
  append_quoted(out, joined(page.links));
  out.push_back(' ');
  append_quoted(out, joined(page.scripts));
  out.push_back(' ');
  append_quoted(out, body);
  return out;
}

std::optional<ContentFlags> from_page(const page_extract::PageExtract& page, std::string_view body) {
  // The text is a little larger than the page: as large a part of the memory budget.
  const auto held = memory_budget::reserve_for_request(flag_text_size(page, body));
  // The reservation stays in this variable until the function returns, so it outlasts the text
  // built below.
  if (!std::holds_alternative<memory_budget::Reservation>(held)) return std::nullopt;
  const std::string text = flag_text(page, body);
  ContentFlags f;
  // Scripts are tested entry by entry here, so the same word in the title or body does not set
  // this flag.
  f.has_ads = any_contains(page.scripts, {"adsense", "doubleclick", "ad-"});
  f.has_educational_content = contains_any(text, {"education", "learn", "course", "lesson"});
  f.has_games = contains_any(text, {"game", "play"}) || any_contains(page.links, {"/game/"});
  f.has_social_login = contains_any(text, {"facebook", "google", "oauth", "login"});
  f.has_tracking = any_contains(page.scripts, {"analytics", "gtag", "tracker"});
  f.has_video_player = body.find("<video") != std::string_view::npos || contains_any(text, {"youtube"}) ||
                       any_contains(page.scripts, {"player"});
  return f;
}

DomainGuess from_domain(std::string_view domain) {
  const std::string d = unicode_text::to_lower(domain);
  DomainGuess g;
  // The order of the branches decides when several words occur: "playschool.example" contains both
  // "play" and "school" and is judged a gaming site.
  if (contains_any(d, {"game", "play", "poki", "miniclip"})) {
    // The guess holds views, which stay valid because they point at string literals.
    g.title = "Gaming Site";
    g.meta_description = "Detected gaming domain";
    g.flags.has_games = g.flags.has_ads = g.flags.has_tracking = true;
  } else if (contains_any(d, {"edu", "khan", "school", "wikipedia", "academy"})) {
    g.title = "Educational Site";
    g.meta_description = "Detected education domain";
    g.flags.has_educational_content = true;
  } else if (contains_any(d, {"social", "facebook", "instagram", "tiktok"})) {
    g.title = "Social Media Site";
    g.meta_description = "Detected social media domain";
    g.flags.has_social_login = g.flags.has_ads = g.flags.has_tracking = true;
  } else {
    // The flags keep their defaults, all false.
    g.title = "Unknown Site";
    g.meta_description = "Unable to crawl";
  }
  return g;
}

}  // namespace brindlewick::content_flags
