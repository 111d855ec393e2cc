// Central sync: pushes one discovered domain to the central sync server, or pulls the
// school's classifications from it into the embedded domain store. The map's "action"
// chooses: exactly "pull" (or no "action") pulls, anything else pushes. Failures of the
// exchange become the failed pairs of the operation, never a module error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "record_batch.h"
#include "domain_store.h"
#include "kv_frame.h"

namespace brindlewick::central_sync {

// The central server's built-in address: a host under the private-use top-level domain
// ".internal", which a school maps to its central server in its own DNS.
inline constexpr std::string_view kCentralUrl = "http://central.brindlewick.internal/api/v1/sync";

struct Settings {
  std::string store_path = std::string(domain_store::kDefaultPath);
  std::chrono::milliseconds timeout{10000};
};

record_batch::BatchResult process(record_batch::RecordBatch input);

kv_frame::Pairs compute_sync(const kv_frame::Map& map, const Settings& settings = {});

}  // namespace brindlewick::central_sync
