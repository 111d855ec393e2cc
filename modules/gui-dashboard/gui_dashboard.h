// The IT director's dashboard: key/value settings (summary figures, a theme colour and
// four JSON lists) become one HTML page in a one-row DocumentRecord batch.
#pragma once

#include "record_batch.h"
#include "kv_frame.h"
#include "shapes.h"

namespace brindlewick::gui_dashboard {

// The page for a folded settings map; never fails (unreadable settings fall back). Its
// doc_id is the BLAKE3 hex of "dashboard" + every key and value, keys in byte order.
shapes::Document compute_dashboard(const kv_frame::Map& settings);

// Checks "key" and "value", folds the rows and answers one DocumentRecord row.
record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::gui_dashboard
