// The IT director's dashboard: key/value settings (summary figures, a theme colour and
// four JSON lists) become one HTML page in a one-row DocumentRecord batch.
#pragma once

#include <string>

#include "batch.h"
#include "kv_frame.h"

namespace gui_dashboard {

struct Document {
  std::string doc_id;  // BLAKE3 hex of "dashboard" + every key and value, keys in byte order
  std::string content;
  std::string format;
  std::string metadata_json;
};

// The page for a folded settings map; never fails (unreadable settings fall back).
Document compute_dashboard(const kv_frame::Map& settings);

// Checks "key" and "value", folds the rows and answers one DocumentRecord row.
rb::BatchResult process(rb::RecordBatch input);

}  // namespace gui_dashboard
