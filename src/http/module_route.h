// The one handler shape of every module route: JSON body -> builder -> process ->
// batch_to_json, status 200; a builder or module error becomes {"error": display text}.
#pragma once

#include <nlohmann/json.hpp>

#include "batch.h"
#include "http/types.h"

namespace http {

using Builder = rb::BatchResult (*)(const nlohmann::json& body);
using Process = rb::BatchResult (*)(rb::RecordBatch input);

// The handler calls nothing but `build` and `process`; the request path is not handed on,
// so one handler registered at two paths behaves the same at both.
JsonHandler module_route(Builder build, Process process);

}  // namespace http
