// Device history: decision rows (the leading BlockDecision columns) in, HistoryEntry rows
// out, one per input row, with the blocked flag and the category.
#pragma once

#include <string_view>

#include "record_batch.h"

namespace brindlewick::device_track_history {

record_batch::BatchResult process(record_batch::RecordBatch input);

// The device part of a request identifier: the text before its first '-', or all of it.
std::string_view device_of(std::string_view request_id);

}  // namespace brindlewick::device_track_history
