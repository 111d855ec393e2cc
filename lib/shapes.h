// Output schemas that several modules write: ClassificationResult and BlockDecision.
// Built once; the shared pointers are immutable.
#pragma once

#include "batch.h"

namespace shapes {

// request_id, url, tier, category?, confidence? (Float64), evidence_json?, timestamp_ns
// (UInt64), blake3_hash; "?" marks the nullable ones.
const rb::SchemaPtr& classification_result_schema();

// request_id, url, decision, category?, tier?, reason?, timestamp_ns (UInt64), blake3_hash.
const rb::SchemaPtr& block_decision_schema();

}  // namespace shapes
