/*
 * Expands each input row into one output row per entry of a built-in device table. The process
 * function checks the columns and calls compute_mdm_sync for every row, which joins the table's
 * texts with the row's time and adds a digest over both and the secret. Two input rows thus give
 * six output rows, in table order within each input row.
 */
#include "device-mdm-sync/device_mdm_sync.h"

#include "column_check.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::device_mdm_sync {

namespace {

struct InventoryEntry {
  std::string_view device_id, hostname, mac_addr, ip_addr, os_type, mdm_platform;
};

// The number of entries also stands in the return type of compute_mdm_sync, whose array is filled
// by the same index, so both must change together.
constexpr std::array<InventoryEntry, 3> kInventory = {{
    {"device-001", "chromebook-01", "AA:BB:CC:DD:EE:01", "192.168.1.10", "chromeos", "google"},
    {"device-002", "chromebook-02", "AA:BB:CC:DD:EE:02", "192.168.1.11", "chromeos", "google"},
    {"device-003", "ipad-01", "AA:BB:CC:DD:EE:03", "192.168.1.12", "ipados", "apple"},
}};

}  // namespace

std::array<DeviceRow, 3> compute_mdm_sync(std::string_view secret_id,
                                          std::optional<uint64_t> last_rotated_ms) {
  std::array<DeviceRow, 3> rows;
  for (size_t i = 0; i < kInventory.size(); ++i) {
    const InventoryEntry& e = kInventory[i];
    // The six texts, the time (empty when null), then the secret; a '|' inside the
    // secret is not escaped.
    row_hash::PreImage pre("|");
    pre.text(e.device_id).text(e.hostname).text(e.mac_addr).text(e.ip_addr).text(e.os_type).text(e.mdm_platform);
    // A null time is passed on as empty text rather than skipped, so the secret is still the
    // eighth field of the hashed text.
    if (last_rotated_ms)
      pre.integer(*last_rotated_ms);
    else
      pre.text("");
    pre.text(secret_id);
    // The secret itself is not put in the row; it goes in just through the digest. The time is
    // copied with its null.
    rows[i] = {e.device_id, e.hostname, e.mac_addr, e.ip_addr, e.os_type, e.mdm_platform,
               last_rotated_ms, pre.hex()};
  }
  return rows;
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* secret_id = check.utf8("secret_id");
  const auto* last_rotated = check.uint64("last_rotated_ms");
  if (!check) return check.error();

  shapes::DeviceColumns out;
  for (size_t i = 0; i < input.num_rows(); ++i) {
    // The secret's null flag is not consulted; the time keeps its null.
    for (const DeviceRow& row : compute_mdm_sync(secret_id->value(i), last_rotated->get(i))) {
      out.device_id.append(row.device_id);
      out.hostname.append(row.hostname);
      out.mac_addr.append(row.mac_addr);
      out.ip_addr.append(row.ip_addr);
      out.os_type.append(row.os_type);
      out.mdm_platform.append(row.mdm_platform);
      // The input's last_rotated_ms goes out under this name, the same for the three devices of
      // one input row.
      out.enrolled_ts.append(row.enrolled_ts);
      out.blake3_hash.append(row.blake3_hash);
    }
  }
  return out.finish();
}

}  // namespace brindlewick::device_mdm_sync
