/*
 * Turns each input row into one output row whose verdict depends on that row alone. process
 * resolves the columns by name, then loops over the rows and hands each to compute_ml. That either
 * keeps the earlier verdict or hashes the text from ml_host and lets bucket_of choose an entry of
 * the verdict table. Both paths end in the same row hash, and process appends the results column
 * by column in input order.
 */
#include "classify-ml/classify_ml.h"

#include <array>

#include "classify-ml/compute_ml.h"
#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"
#include "filter_terms.h"

namespace brindlewick::classify_ml {

namespace {

struct Bucket {
  std::string_view category;
  double confidence;
};

// The position of an entry is its bucket number, so reordering the table changes verdicts: bucket
// 3 gives ecommerce_shopping at 0.5. Buckets 5 to 16 have no entry and leave category, confidence
// and evidence null.
constexpr std::array<Bucket, 5> kVerdictBuckets = {{
    {"video_games", 0.7},
    {"social_media", 0.6},
    {"streaming_media", 0.6},
    {"ecommerce_shopping", 0.5},
    {"web_ads", 0.4},
}};
constexpr unsigned kBuckets = 17;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

uint64_t first_word_le(const std::array<uint8_t, 32>& digest) {
  uint64_t v = 0;
  // Runs from byte 7 down so that byte 0 ends up lowest, whatever the machine's byte order. A
  // digest starting 03 01 and then six zero bytes gives 0x0103 = 259, which is bucket 259 % 17 =
  // 4.
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];
  return v;
}

}  // namespace

std::string_view ml_host(std::string_view url) {
  while (starts_with(url, "https://")) url.remove_prefix(8);
  while (starts_with(url, "http://")) url.remove_prefix(7);
  return url.substr(0, url.find('/'));
}

unsigned bucket_of(const std::array<uint8_t, 32>& host_digest) {
  return static_cast<unsigned>(first_word_le(host_digest) % kBuckets);
}

MlRow compute_ml(std::string_view request_id, std::string_view url,
                 std::optional<std::string_view> category, std::optional<double> confidence,
                 uint64_t timestamp_ns) {
  MlRow row;
  // A category is enough at any confidence, even a null one, which then stays null. Without a
  // category the confidence must reach 0.9, so 0.8999 goes to the hash.
  if ((confidence && *confidence >= kConfidenceThreshold) || category) {
    // A confident earlier verdict, or any earlier category: carry it forward, scaled.
    row.category = category;
    if (confidence) row.confidence = *confidence * kScale;
  } else {
    // No verdict worth keeping: the host's hash picks a bucket.
    const auto digest = row_hash::blake3_digest(ml_host(url));
    const unsigned bucket = bucket_of(digest);
    if (bucket < kVerdictBuckets.size()) {
      row.category = kVerdictBuckets[bucket].category;
      row.confidence = kVerdictBuckets[bucket].confidence;
      std::string& e = row.evidence.emplace();
      e.reserve(112);
      e.append("{\"ml_hash\":\"");
      row_hash::append_hex(e, digest);
      e.append("\",\"ml_model\":\"").append(kModelName).append("\"}");
    }
  }
  row_hash::PreImage pre;
  // The texts are joined without separators, in this order, so changing the order changes every
  // hash. Confidence and evidence are not part of it.
  pre.text(request_id).text(url).text(filter_terms::kTierMl).text_or(row.category, "null").integer(timestamp_ns);
  row.hash = pre.hex();
  return row;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* request_id = check.utf8("request_id");
  const auto* url = check.utf8("url");
  check.utf8("tier");  // required, never read
  const auto* category = check.utf8("category");
  const auto* confidence = check.float64("confidence");
  check.utf8("evidence_json");  // required, never read
  const auto* timestamp = check.uint64("timestamp_ns");
  // The column pointers are used only past this point, after one test that covers the seven
  // lookups above.
  if (!check) return check.error();

  const size_t rows = input.num_rows();
  shapes::ClassificationColumns out;
  for (size_t i = 0; i < rows; ++i) {
    const std::string_view rid = request_id->value(i);
    const std::string_view u = url->value(i);
    const uint64_t ts = timestamp->value(i);
    const MlRow row = compute_ml(rid, u, category->get(i), confidence->get(i), ts);

    out.request_id.append(rid);
    out.url.append(u);
    out.tier.append(filter_terms::kTierMl);
    out.category.append(row.category);
    out.confidence.append(row.confidence);
    out.evidence_json.append(row.evidence);
    out.timestamp_ns.append(ts);
    out.blake3_hash.append(std::string_view(row.hash));
  }
  return out.finish();
}

}  // namespace brindlewick::classify_ml
