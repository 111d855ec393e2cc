// The record shapes that several places build: KeyValueBatch, UrlRequest,
// ClassificationResult and BlockDecision.
// Built once; the shared pointers are immutable.
#pragma once

#include "batch.h"

namespace shapes {

// key, value?
const rb::SchemaPtr& key_value_schema();

// request_id, device_id, url, method?, timestamp_ns (UInt64), src_ip?, dst_ip?, sni?.
const rb::SchemaPtr& url_request_schema();

// request_id, url, tier, category?, confidence? (Float64), evidence_json?, timestamp_ns
// (UInt64), blake3_hash; "?" marks the nullable ones.
const rb::SchemaPtr& classification_result_schema();

// request_id, url, decision, category?, tier?, reason?, timestamp_ns (UInt64), blake3_hash.
const rb::SchemaPtr& block_decision_schema();

// The output columns of a ClassificationResult batch, filled row by row by a module;
// finish() assembles them in the shape's order.
struct ClassificationColumns {
  rb::StringBuilder request_id, url, tier, category, evidence_json, blake3_hash;
  rb::Float64Builder confidence;
  rb::UInt64Builder timestamp_ns;
  rb::RecordBatch finish();
};

// The output columns of a BlockDecision batch, likewise.
struct BlockDecisionColumns {
  rb::StringBuilder request_id, url, decision, category, tier, reason, blake3_hash;
  rb::UInt64Builder timestamp_ns;
  rb::RecordBatch finish();
};

}  // namespace shapes
