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

#include "record_batch.h"

namespace brindlewick::batch_json {

record_batch::SchemaPtr key_value_schema();
record_batch::SchemaPtr url_request_schema();
record_batch::SchemaPtr classification_result_schema();

record_batch::BatchResult build_dcrf_generic(const nlohmann::json& value);
record_batch::BatchResult build_dcrf_url_request(const nlohmann::json& value);
record_batch::BatchResult build_dcrf_classification_result(const nlohmann::json& value);
// key, value?, route_target, timestamp_ns: the module registry spine's request rows, in
// `schema`, the spine's own shape of them.
record_batch::BatchResult build_spine_request_rows(const nlohmann::json& value, const record_batch::SchemaPtr& schema);

record_batch::ColumnPtr build_string_array(const std::vector<std::optional<std::string>>& items);
record_batch::ColumnPtr build_uint64_array(const std::vector<std::optional<uint64_t>>& items);

nlohmann::json batch_to_json(const record_batch::RecordBatch& batch);
// batch_to_json written out (the same bytes as json_write::to_json of it), without the
// intermediate value tree; what module routes answer.
std::string batch_json_text(const record_batch::RecordBatch& batch);
// An upper bound on batch_json_text(batch).size(), from the schema, the row count and the
// escaped size of the text columns, without rendering.
size_t batch_json_bound(const record_batch::RecordBatch& batch);

}  // namespace brindlewick::batch_json
