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

}  // namespace shapes
