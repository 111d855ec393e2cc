/*
 * Checks the input columns, then looks up each row's URL and lets that one result set the
 * decision, category, tier and reason together.
 */
#include "builtin_decision.h"

#include "builtin_blocklist.h"
#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"
#include "filter_terms.h"

namespace brindlewick::builtin_blocklist {

record_batch::BatchResult decide_rows(const record_batch::RecordBatch& input, const DecisionTexts& texts) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* timestamp = check.uint64("timestamp_ns");
  // The column pointers may be used only once this test has passed.
  if (!check) return check.error();

  const size_t rows = input.num_rows();
  shapes::BlockDecisionColumns out;
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view rid = request_id->value(i);
    const std::string_view u = url->value(i);
    const uint64_t ts = timestamp->value(i);
    const auto hit = find_url(u);
    const std::string_view word = hit ? "block" : "allow";

    out.request_id.append(rid);
    out.url.append(u);
    out.decision.append(word);
    out.category.append(hit);
    out.tier.append(hit ? filter_terms::kTierBlocklist : texts.miss_tier);
    out.reason.append(hit ? texts.hit_reason : texts.miss_reason);
    out.timestamp_ns.append(ts);
    row_hash::PreImage pre;
    // Tier and reason stay out of the digest, so callers with different texts get the same digest
    // for the same request, URL, decision, category and timestamp.
    pre.text(rid).text(u).text(word).text(hit ? *hit : std::string_view()).integer(ts);
    pre.append_hex_cell(out.blake3_hash);
  }
  return out.finish();
}

}  // namespace brindlewick::builtin_blocklist
