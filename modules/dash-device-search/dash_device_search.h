// Device search: a "device_id" key/value row in, that device's browsing history out as
// HistoryEntry rows. The history is a built-in sample of five entries that belongs to
// "device-001" alone; every other identifier has none.
#pragma once

#include "batch.h"

namespace dash_device_search {

rb::BatchResult process(rb::RecordBatch input);

}  // namespace dash_device_search
