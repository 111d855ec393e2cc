#include "classify-keyword/classify_keyword.h"

#include "classify-keyword/keyword_patterns.h"
#include "column_check.h"
#include "json_write.h"
#include "row_hash.h"
#include "shapes.h"
#include "stage.h"

namespace classify_keyword {

rb::BatchResult process(rb::RecordBatch input) {
  rb::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  const size_t rows = input.num_rows();
  rb::StringBuilder out_id, out_url, tier, category, evidence, hash;
  rb::Float64Builder confidence;
  rb::UInt64Builder out_ts;
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view rid = request_id->value(i);
    const std::string_view u = url->value(i);
    const uint64_t ts = timestamp->value(i);
    const auto hit = match_url(u);

    out_id.append(rid);
    out_url.append(u);
    tier.append(stage::kTierKeyword);
    out_ts.append(ts);
    row_hash::PreImage pre;
    pre.text(rid).text(u).text(stage::kTierKeyword);
    if (hit) {
      const std::string_view cat = stage::kFilterCategories[hit->row];
      category.append(cat);
      confidence.append(1.0);
      // The pattern is escaped so that the evidence stays valid JSON ("disney\\+").
      std::string& e = evidence.text();
      e.append("{\"matched_pattern\": \"");
      json_text::append_escaped(e, kPatterns[hit->row]);
      e.append("\", \"matched_in\": \"").append(hit->in_domain ? "domain" : "url").append("\"}");
      evidence.close_cell();
      pre.text(cat);
    } else {
      category.append_null();
      confidence.append_null();
      evidence.append_null();
      pre.text("null");
    }
    pre.integer(ts);
    pre.append_hex(hash.text());
    hash.close_cell();
  }
  return rb::RecordBatch::make_unchecked(
      shapes::classification_result_schema(),
      {out_id.finish(), out_url.finish(), tier.finish(), category.finish(), confidence.finish(),
       evidence.finish(), out_ts.finish(), hash.finish()});
}

}  // namespace classify_keyword
