// The traffic-monitor page: a batch of filter decisions becomes one dark HTML page
// (totals, block rate, category bars, top domains, tier pie, the last 20 decisions),
// with a JSON summary of the same figures, in a one-row DocumentRecord batch. The rows'
// texts come from logged traffic, so anyone who makes a request can choose them: every
// text is HTML-escaped where the page shows it and JSON-escaped in the summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_batch.h"
#include "shapes.h"

namespace brindlewick::gui_traffic_monitor {

// Entry i of each list belongs to input row i; a nullopt category or tier is a row
// without one. The views must outlive the call only. No failure.
shapes::Document compute_traffic_page(const std::vector<std::string_view>& request_ids,
                              const std::vector<std::string_view>& urls,
                              const std::vector<std::string_view>& decisions,
                              const std::vector<std::optional<std::string_view>>& categories,
                              const std::vector<std::optional<std::string_view>>& tiers,
                              const std::vector<uint64_t>& timestamps_ns);

// Checks request_id, url, decision, category, tier (Utf8) and timestamp_ns (UInt64), in
// that order, then answers the one-row DocumentRecord batch.
record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::gui_traffic_monitor
