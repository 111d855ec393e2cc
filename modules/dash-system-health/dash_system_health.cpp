/*
 * Folds a batch of module readings into one verdict and one JSON text. The process function
 * gathers the readings into a single list and derives both results from it, calling details_json
 * for the text, so verdict and details rest on the same values.
 */
#include "dash-system-health/dash_system_health.h"

#include <algorithm>

#include "column_check.h"
#include "json_write.h"
#include "kv_frame.h"

namespace brindlewick::dash_system_health {

std::string details_json(const std::vector<std::pair<std::string_view, bool>>& modules) {
  std::string out = R"({"modules":[)";
  bool first = true;
  for (const auto& [id, healthy] : modules) {
    // The comma goes before each element but the first, so one module gets no comma and an empty
    // list gives {"modules":[]}.
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"module_id":")");
    json_write::append_escaped(out, id);
    out.append(healthy ? R"(","healthy":true})" : R"(","healthy":false})");
  }
  out.append("]}");
  return out;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* module_id = check.utf8("module_id");
  const auto* healthy = check.boolean("healthy");
  if (!check) return check.error();

  // Null flags are not consulted: a null cell reads as "" or false, the value beneath it.
  std::vector<std::pair<std::string_view, bool>> modules;
  // The pairs hold views of the identifiers, so the list must not outlive the input; details_json
  // copies the text out before process returns.
  modules.reserve(input.num_rows());
  for (size_t i = 0; i < input.num_rows(); ++i) modules.emplace_back(module_id->value(i), healthy->value(i));
  // all_of is true for an empty range, so no readings count as healthy, while a single false or
  // null cell turns the verdict to "false".
  const bool all_healthy = std::all_of(modules.begin(), modules.end(), [](const auto& m) { return m.second; });

  return kv_frame::to_batch({{"overall_healthy", all_healthy ? "true" : "false"},
                             {"details", details_json(modules)}},
                            kv_frame::ValueColumn::NotNull);
}

}  // namespace brindlewick::dash_system_health
