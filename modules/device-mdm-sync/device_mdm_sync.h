// MDM inventory: for every input row (secret_id, last_rotated_ms) the built-in inventory
// of three devices as DeviceRecord rows, stamped with the row's time and with the secret
// bound into each row hash. No network call, no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::device_mdm_sync {

// One DeviceRecord row; the texts are the inventory's constants.
struct DeviceRow {
  std::string_view device_id, hostname, mac_addr, ip_addr, os_type, mdm_platform;
  std::optional<uint64_t> enrolled_ts;
  std::string blake3_hash;
};

// The three inventory rows for one input row, in inventory order.
std::array<DeviceRow, 3> compute_mdm_sync(std::string_view secret_id,
                                          std::optional<uint64_t> last_rotated_ms);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::device_mdm_sync
