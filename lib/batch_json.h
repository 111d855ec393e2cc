// Record batches to and from JSON: the builders from a request's JSON value to the
// three input shapes, the two column functions, and batch_to_json, which renders any
// batch as JSON rows. Shared by the HTTP layer's module routes, the URL check and the
// pages; in namespace app, where their callers live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch.h"

namespace app {

rb::SchemaPtr key_value_schema();
rb::SchemaPtr url_request_schema();
rb::SchemaPtr classification_result_schema();

rb::BatchResult build_dcrf_generic(const nlohmann::json& value);
rb::BatchResult build_dcrf_url_request(const nlohmann::json& value);
rb::BatchResult build_dcrf_classification_result(const nlohmann::json& value);
// key, value?, route_target, timestamp_ns: the module registry spine's request rows, in
// `schema`, the spine's own shape of them.
rb::BatchResult build_spine_request_rows(const nlohmann::json& value, const rb::SchemaPtr& schema);

rb::ColumnPtr build_string_array(const std::vector<std::optional<std::string>>& items);
rb::ColumnPtr build_uint64_array(const std::vector<std::optional<uint64_t>>& items);

nlohmann::json batch_to_json(const rb::RecordBatch& batch);
// batch_to_json written out (the same bytes as json_text::to_json of it), without the
// intermediate value tree; what module routes answer.
std::string batch_json_text(const rb::RecordBatch& batch);
// An upper bound on batch_json_text(batch).size(), from the schema, the row count and the
// escaped size of the text columns, without rendering.
size_t batch_json_bound(const rb::RecordBatch& batch);

}  // namespace app
