// System health summary: per-module health readings (module_id, healthy) in, two
// key/value rows out: the verdict for the whole system ("overall_healthy") and the
// modules with their health as a JSON text ("details").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_batch.h"

namespace brindlewick::dash_system_health {

// {"modules":[{"module_id":"ID","healthy":true},...]} with each identifier escaped as a
// JSON string, so the text stays valid JSON whatever the identifiers hold.
std::string details_json(const std::vector<std::pair<std::string_view, bool>>& modules);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::dash_system_health
