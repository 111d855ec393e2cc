// Device search: a "device_id" key/value row in, that device's browsing history out as
// HistoryEntry rows. The history is a built-in sample of five entries that belongs to
// "device-001" alone; every other identifier has none.
#pragma once

#include "record_batch.h"

namespace brindlewick::dash_device_search {

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::dash_device_search
