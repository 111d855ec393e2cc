// The keyword pattern table, internal to the keyword classifier: row i yields the i-th
// filter category (filter_terms::kFilterCategories).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brindlewick::classify_keyword {

inline constexpr std::array<std::string_view, 17> kPatterns = {
    "(?i)(porn|xxx|sex|adult|nude|naked|hentai|pornhub\\.com)",
    "(?i)(drug|weed|cannabis|marijuana|cocaine|heroin|meth|cbd)",
    "(?i)(casino|poker|bet|gambl|slot|lottery|wager)",
    "(?i)(facebook|twitter|instagram|tiktok|snapchat|linkedin|pinterest)",
    "(?i)(discord|telegram|whatsapp|messenger|slack|signal)",
    "(?i)(gmail|outlook\\.com|mail\\.yahoo|mail\\.aol|protonmail|zoho)",
    "(?i)(hate| supremacist|nazi|racist|xenophob)",
    "(?i)(google\\.com|duckduckgo|baidu|yandex|bing\\.com)",
    "(?i)(reddit|tumblr|quora|myspace\\.com)",
    "(?i)(doubleclick|adservice|googlesyndication|adsense|adserver)",
    "(?i)(netflix|hulu|disney\\+|spotify|pandora|twitch\\.tv|youtube\\.com/watch)",
    "(?i)(game|gaming|poki|miniclip|coolmath|agar|slither|fortnite|roblox|minecraft)",
    "(?i)(self.?harm|suicide|cutting|anorexia|bulimia|pro.?ana)",
    "(?i)(malware|virus|trojan|spyware|ransomware|phishing|botnet)",
    "(?i)(amazon|ebay|walmart|shopify|etsy|alibaba|target\\.com)",
    "(?i)(escort|strip|chaturbate\\.com|onlyfans|camgirl)",
    "(?i)(essaypro|cheat|plagiar|paperwrit|customessay|writemy)",
};

// The classifier's own host text: the piece after the first "://" (up to a second one),
// cut at the first "/" and then the first ":", Unicode lower case; nothing trimmed.
std::string keyword_host(std::string_view url);

struct KeywordMatch {
  size_t row;           // index into kPatterns
  bool in_domain;       // the pattern also matches the host text alone
};

// Lowest-numbered pattern matching "host lower(url)", if any. Thread-safe.
std::optional<KeywordMatch> match_url(std::string_view url);

}  // namespace brindlewick::classify_keyword
