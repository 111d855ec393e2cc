// Words shared by the URL-check modules: tiers and categories.
#pragma once

#include <array>
#include <string_view>

namespace brindlewick::filter_terms {

// Tier of a module row.
inline constexpr std::string_view kTierBlocklist = "blocklist";
inline constexpr std::string_view kTierPending = "pending";
inline constexpr std::string_view kTierKeyword = "keyword";
inline constexpr std::string_view kTierMl = "ml";
inline constexpr std::string_view kTierLlm = "llm";

// The 17 filter categories, in their fixed order; the block decision blocks exactly these.
inline constexpr std::array<std::string_view, 17> kFilterCategories = {
    "pornography",       "drugs",          "gambling",       "social_media",
    "chat_messaging",    "web_mail",       "hate",           "search_engines",
    "social_networking", "web_ads",        "streaming_media", "video_games",
    "self_harm",         "malware",        "ecommerce_shopping", "sexual_content",
    "plagiarism"};

inline constexpr bool is_filter_category(std::string_view c) {
  for (auto f : kFilterCategories)
    if (f == c) return true;
  return false;
}

}  // namespace brindlewick::filter_terms
