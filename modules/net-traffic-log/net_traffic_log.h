// Traffic log: raw traffic rows (device, URL, time) in, HistoryEntry rows out, one per
// input row, never blocked and without a category.
#pragma once

#include "batch.h"

namespace net_traffic_log {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace net_traffic_log
