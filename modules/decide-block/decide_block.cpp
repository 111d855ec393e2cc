/*
 * Decides row by row whether a classified URL is blocked and records why. The process function
 * checks the input columns, asks compute_decision for a verdict on each row and appends one cell
 * to each output column, so the columns stay equally long. The category is normalised just for
 * comparing; the output and the row hash carry it as received.
 */
#include "decide-block/decide_block.h"

#include <optional>
#include <string>
#include <string_view>

#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"
#include "filter_terms.h"
#include "unicode_text.h"

namespace brindlewick::decide_block {

namespace {

// Both views point at string literals, which live as long as the program, so a verdict can be
// returned without copying text.
struct Verdict {
  std::string_view decision;
  std::string_view reason;
};

// The category as it is compared: trimmed and lower-cased, so that an answer such as
// "Gambling" or " gambling " cannot fail open.
std::string normalized(std::string_view category) { return unicode_text::to_lower(unicode_text::trim(category)); }

// The first rule that fits wins, so the order picks the reason: "video_games" without a confidence
// gives special_focus_category, not the no-confidence reason. " gambling " with 0.8 is trimmed,
// found among the filter categories and blocked with high confidence.
Verdict compute_decision(std::optional<std::string_view> category, std::optional<double> confidence) {
  if (!category) return {"allow", "no_category"};
  const std::string c = normalized(*category);
  if (c == "video_games" || c == "social_media") return {"block", "special_focus_category"};
  if (!filter_terms::is_filter_category(c)) return {"allow", "category_not_blocked"};
  if (!confidence) return {"block", "blocked_category_no_confidence"};
  // The bound is inclusive: 0.5 counts as high, 0.4999 does not.
  if (*confidence >= 0.5) return {"block", "blocked_category_high_confidence"};
  // Below 0.5, and NaN as well: a filter category still blocks.
  return {"block", "blocked_category_low_confidence_override"};
}

}  // namespace

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* tier = check.utf8("tier");
  const auto* category = check.utf8("category");
  const auto* confidence = check.float64("confidence");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  const size_t rows = input.num_rows();
  shapes::BlockDecisionColumns out;
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view rid = request_id->value(i);
    const std::string_view u = url->value(i);
    const std::string_view t = tier->value(i);
    // get keeps null apart from empty text: null leads to no_category, "" to category_not_blocked.
    const auto cat = category->get(i);
    const uint64_t ts = timestamp->value(i);
    const Verdict v = compute_decision(cat, confidence->get(i));

    out.request_id.append(rid);
    out.url.append(u);
    out.decision.append(v.decision);
    out.category.append(cat);  // as received, not normalised
    out.tier.append(t);
    out.reason.append(v.reason);
    out.timestamp_ns.append(ts);
    row_hash::PreImage pre;
    // The order of these calls fixes the digest. Row r1 with URL u, category gambling, tier llm
    // and time 1000 hashes as "r1ublockgamblingllm1000"; a null category adds nothing. The reason
    // and the confidence are not part of it.
    pre.text(rid).text(u).text(v.decision).text_or(cat, "").text(t).integer(ts);
    pre.append_hex_cell(out.blake3_hash);
  }
  return out.finish();
}

}  // namespace brindlewick::decide_block
