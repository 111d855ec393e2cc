// The built-in table of well-known site domains and the parent-domain walk over it,
// shared by the built-in blocklist lookup and the real-time decision.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brindlewick::builtin_blocklist {

struct Entry {
  std::string_view domain;
  std::string_view category;  // a filter category (filter_terms::kFilterCategories)
};

// Lower case, no trailing dot, unique. All two labels except the one web-mail host,
// which matches that host and the names below it but never its bare site domain.
inline constexpr std::array<Entry, 20> kKnownDomains = {{
    {"facebook.com", "social_media"},
    {"instagram.com", "social_media"},
    {"tiktok.com", "social_media"},
    {"twitter.com", "social_media"},
    {"snapchat.com", "social_media"},
    {"roblox.com", "video_games"},
    {"fortnite.com", "video_games"},
    {"minecraft.net", "video_games"},
    {"pornhub.com", "pornography"},
    {"xvideos.com", "pornography"},
    {"bet365.com", "gambling"},
    {"pokerstars.com", "gambling"},
    {"netflix.com", "streaming_media"},
    {"twitch.tv", "streaming_media"},
    {"amazon.com", "ecommerce_shopping"},
    {"ebay.com", "ecommerce_shopping"},
    {"discord.com", "chat_messaging"},
    {"reddit.com", "social_networking"},
    {"bing.com", "search_engines"},
    {"mail.yahoo.com", "web_mail"},
}};

// Category of a whole name in the table.
std::optional<std::string_view> find_exact(std::string_view name);

// Walks the host, then each parent with one more leading label dropped, down to the
// last label alone (labels split at every ".", empty ones kept); the first name in the
// table decides.
std::optional<std::string_view> find_host(std::string_view host);

// find_host on url_host::lookup_host of the URL.
std::optional<std::string_view> find_url(std::string_view url);

}  // namespace brindlewick::builtin_blocklist
