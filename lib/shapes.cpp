#include "shapes.h"

namespace shapes {

using rb::DataType;

const rb::SchemaPtr& key_value_schema() {
  static const rb::SchemaPtr schema = rb::make_schema({
      {"key", DataType::Utf8, false},
      {"value", DataType::Utf8, true},
  });
  return schema;
}

const rb::SchemaPtr& url_request_schema() {
  static const rb::SchemaPtr schema = rb::make_schema({
      {"request_id", DataType::Utf8, false},
      {"device_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"method", DataType::Utf8, true},
      {"timestamp_ns", DataType::UInt64, false},
      {"src_ip", DataType::Utf8, true},
      {"dst_ip", DataType::Utf8, true},
      {"sni", DataType::Utf8, true},
  });
  return schema;
}

const rb::SchemaPtr& classification_result_schema() {
  static const rb::SchemaPtr schema = rb::make_schema({
      {"request_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"tier", DataType::Utf8, false},
      {"category", DataType::Utf8, true},
      {"confidence", DataType::Float64, true},
      {"evidence_json", DataType::Utf8, true},
      {"timestamp_ns", DataType::UInt64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

const rb::SchemaPtr& block_decision_schema() {
  static const rb::SchemaPtr schema = rb::make_schema({
      {"request_id", DataType::Utf8, false},
      {"url", DataType::Utf8, false},
      {"decision", DataType::Utf8, false},
      {"category", DataType::Utf8, true},
      {"tier", DataType::Utf8, true},
      {"reason", DataType::Utf8, true},
      {"timestamp_ns", DataType::UInt64, false},
      {"blake3_hash", DataType::Utf8, false},
  });
  return schema;
}

rb::RecordBatch ClassificationColumns::finish() {
  return rb::RecordBatch::make_unchecked(
      classification_result_schema(),
      {request_id.finish(), url.finish(), tier.finish(), category.finish(), confidence.finish(),
       evidence_json.finish(), timestamp_ns.finish(), blake3_hash.finish()});
}

rb::RecordBatch BlockDecisionColumns::finish() {
  return rb::RecordBatch::make_unchecked(
      block_decision_schema(),
      {request_id.finish(), url.finish(), decision.finish(), category.finish(), tier.finish(),
       reason.finish(), timestamp_ns.finish(), blake3_hash.finish()});
}

}  // namespace shapes
