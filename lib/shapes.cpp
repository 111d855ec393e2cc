#include "shapes.h"

namespace shapes {

using rb::DataType;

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

}  // namespace shapes
