// The domain store module: stores one classification record per domain in the embedded
// store, or looks a domain up and answers whether its record is still valid at a time.
// The map's "action" alone chooses: exactly "store" stores, anything else looks up.
// A store that cannot be opened, read or written, and a stored value that is not UTF-8
// JSON, answer a module error: never "stored" "true" or "found" "false".
#pragma once

#include <string>

#include "record_batch.h"
#include "domain_store.h"
#include "kv_frame.h"

namespace brindlewick::domain_db {

record_batch::BatchResult process(record_batch::RecordBatch input);

// On the store at `store_path` (domain_store::kDefaultPath for the module).
record_batch::Result<kv_frame::Pairs> compute_db_action(const kv_frame::Map& map,
                                              const std::string& store_path = std::string(domain_store::kDefaultPath));

}  // namespace brindlewick::domain_db
