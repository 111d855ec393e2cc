// Traffic log: raw traffic rows (device, URL, time) in, HistoryEntry rows out, one per
// input row, never blocked and without a category.
#pragma once

#include "record_batch.h"

namespace brindlewick::net_traffic_log {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::net_traffic_log
