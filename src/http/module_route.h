// The one handler shape of every module route: JSON body -> builder -> process ->
// batch_to_json, status 200; a builder or module error becomes {"error": display text}.
// The rows, the batches and the answer are bounded: more than kMaxModuleRows rows is a
// 413, and what the batches and the answer will take is reserved from the process-wide
// memory budget first (503 "busy" when it does not fit now, 413 when it never would).
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "record_batch.h"
#include "http/types.h"

namespace brindlewick::http {

inline constexpr size_t kMaxModuleRows = 100000;
// What building, processing and keeping the batches may take per input row, above the
// answer itself (reserved apart, once its size is known).
inline constexpr size_t kWorkBytesPerRow = 512;

using Builder = record_batch::BatchResult (*)(const nlohmann::json& body);
using Process = record_batch::BatchResult (*)(record_batch::RecordBatch input);

// The handler calls nothing but `build` and `process`; the request path is not handed on,
// so one handler registered at two paths behaves the same at both.
JsonHandler module_route(Builder build, Process process);

}  // namespace brindlewick::http
