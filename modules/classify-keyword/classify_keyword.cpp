/*
 * Classifies each URL by the first keyword pattern it matches and writes one output row per input
 * row, matched or not. Columns are checked before any row is read. For each row, match_url gives
 * the pattern's row number, which selects both the category and the pattern quoted as evidence,
 * while a hash pre-image is built alongside from the same values.
 */
#include "classify-keyword/classify_keyword.h"

#include "classify-keyword/keyword_patterns.h"
#include "column_check.h"
#include "json_write.h"
#include "row_hash.h"
#include "shapes.h"
#include "filter_terms.h"

namespace brindlewick::classify_keyword {

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  const size_t rows = input.num_rows();
  shapes::ClassificationColumns out;
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view rid = request_id->value(i);
    const std::string_view u = url->value(i);
    const uint64_t ts = timestamp->value(i);
    const auto hit = match_url(u);

    out.request_id.append(rid);
    out.url.append(u);
    out.tier.append(filter_terms::kTierKeyword);
    out.timestamp_ns.append(ts);
    row_hash::PreImage pre;
    // The order is part of the hash: request id, URL, tier, then category or "null", then
    // timestamp. Moving a piece changes every digest.
    pre.text(rid).text(u).text(filter_terms::kTierKeyword);
    if (hit) {
      const std::string_view cat = filter_terms::kFilterCategories[hit->row];
      out.category.append(cat);
      out.confidence.append(1.0);
      // The pattern is escaped so that the evidence stays valid JSON ("disney\\+").
      std::string& e = out.evidence_json.text();
      e.append("{\"matched_pattern\": \"");
      json_write::append_escaped(e, kPatterns[hit->row]);
      e.append("\", \"matched_in\": \"").append(hit->in_domain ? "domain" : "url").append("\"}");
      // The JSON was written straight into the column's text buffer; closing the cell after the
      // last append marks where this row's value ends.
      out.evidence_json.close_cell();
      pre.text(cat);
    } else {
      out.category.append_null();
      out.confidence.append_null();
      out.evidence_json.append_null();
      // The hash takes the word "null" where the column takes a real null, as in "r1", URL,
      // "keywordnull1000".
      pre.text("null");
    }
    pre.integer(ts);
    pre.append_hex_cell(out.blake3_hash);
  }
  return out.finish();
}

}  // namespace brindlewick::classify_keyword
