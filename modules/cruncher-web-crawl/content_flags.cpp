#include "cruncher-web-crawl/content_flags.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "json_write.h"
#include "unicode_text.h"

namespace brindlewick::content_flags {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

bool any_contains(const std::vector<std::string>& texts, std::initializer_list<std::string_view> words) {
  for (const auto& t : texts)
    if (contains_any(t, words)) return true;
  return false;
}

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
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHex[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

}  // namespace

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

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_code_point(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_code_point(out, static_cast<unsigned char>(text[i + 1]));  // a C1 control
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string flag_text(const page_extract::PageExtract& page, std::string_view body) {
  std::string out;
  out.reserve(page.title.size() + page.meta_description.size() + body.size() + 256);
  out.append(page.title).push_back(' ');
  out.append(page.meta_description).push_back(' ');
  out.append(joined(page.headings)).push_back(' ');
  out.append(content_flags::quoted(joined(page.links))).push_back(' ');
  out.append(content_flags::quoted(joined(page.scripts))).push_back(' ');
  out.append(content_flags::quoted(body));
  return out;
}

ContentFlags from_page(const page_extract::PageExtract& page, std::string_view body) {
  const std::string text = flag_text(page, body);
  ContentFlags f;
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
  if (contains_any(d, {"game", "play", "poki", "miniclip"})) {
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
    g.title = "Unknown Site";
    g.meta_description = "Unable to crawl";
  }
  return g;
}

}  // namespace brindlewick::content_flags
