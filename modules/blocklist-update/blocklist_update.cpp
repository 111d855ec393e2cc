#include "blocklist-update/blocklist_update.h"

#include <array>

#include "blocklist_entry.h"
#include "kv_frame.h"
#include "line_split.h"
#include "unicode_text.h"

namespace brindlewick::blocklist_update {

namespace {

constexpr std::string_view kSource = "threat_feed";

struct Keyword {
  std::string_view text;
  size_t rule;  // index into kCategories: the lower, the earlier the rule
};

constexpr std::array<std::string_view, 6> kCategories = {
    "pornography", "gambling", "drugs", "video_games", "social_media", "malware"};

// In rule order; a rule is the first one whose keyword occurs anywhere in the text.
constexpr std::array<Keyword, 14> kKeywords = {{
    {"porn", 0}, {"xxx", 0}, {"sex", 0},
    {"casino", 1}, {"poker", 1}, {"bet", 1},
    {"drug", 2}, {"weed", 2},
    {"game", 3}, {"play", 3},
    {"social", 4}, {"facebook", 4}, {"twitter", 4}, {"instagram", 4},
}};

constexpr std::array<bool, 256> first_chars() {
  std::array<bool, 256> t{};
  for (const Keyword& k : kKeywords) t[static_cast<unsigned char>(k.text[0])] = true;
  return t;
}
constexpr std::array<bool, 256> kFirstChar = first_chars();

}  // namespace

// One pass over the text instead of one search per keyword: at each position only the
// keywords of rules earlier than the best found so far are tried.
std::string_view feed_category(std::string_view domain) {
  size_t best = kCategories.size() - 1;  // the default, "malware"
  for (size_t i = 0; i < domain.size() && best > 0; ++i) {
    if (!kFirstChar[static_cast<unsigned char>(domain[i])]) continue;
    const std::string_view rest = domain.substr(i);
    for (const Keyword& k : kKeywords) {
      if (k.rule >= best) break;
      if (rest.starts_with(k.text)) {
        best = k.rule;
        break;
      }
    }
  }
  return kCategories[best];
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto cols = kv_frame::check_columns(input);
  if (!cols) return cols.error();
  const std::string_view feed = kv_frame::last_value(*cols, "feed_content").value_or("");

  blocklist_entry::Builder out(kSource, feed.size());
  line_split::for_each(feed, [&](std::string_view raw) {
    const std::string_view domain = unicode_text::trim(raw);
    if (domain.empty() || domain.front() == '#') return;
    out.append(domain, feed_category(domain));
  });
  return out.finish();
}

}  // namespace brindlewick::blocklist_update
