/*
 * Folds the key/value rows into one map, picks out the known settings and writes them as one row
 * with a hash over the same fields in the same order. Settings stay optional up to the columns, so
 * absent becomes null there while an empty one stays "". Column errors come first, then the
 * missing identifier; nothing else is refused.
 */
#include "device-register/device_register.h"

#include <optional>
#include <string_view>

#include "kv_frame.h"
#include "number_text.h"
#include "row_hash.h"
#include "shapes.h"

namespace brindlewick::device_register {

std::optional<uint64_t> parse_enrolled_ts(std::string_view text) { return number_text::read_unsigned(text); }

record_batch::BatchResult process(record_batch::RecordBatch input) {
  auto settings = kv_frame::fold(input);
  if (!settings) return settings.error();
  const kv_frame::Map& map = *settings;

  const auto device_id = kv_frame::find(map, "device_id");
  // Presence is tested, not content: an identifier that is empty, or whose value is null, passes.
  if (!device_id) return record_batch::compute_error("device_id is required");
  const auto hostname = kv_frame::find(map, "hostname");
  const auto mac_addr = kv_frame::find(map, "mac_addr");
  const auto ip_addr = kv_frame::find(map, "ip_addr");
  const auto os_type = kv_frame::find(map, "os_type");
  const auto mdm_platform = kv_frame::find(map, "mdm_platform");
  const auto ts_text = kv_frame::find(map, "enrolled_ts");
  // Text that is not a valid time costs only the time; the row is still produced with a null
  // there.
  const std::optional<uint64_t> enrolled_ts = ts_text ? parse_enrolled_ts(*ts_text) : std::nullopt;

  // Absent settings and empty ones hash alike; a '|' inside a field is not escaped.
  row_hash::PreImage pre("|");
  pre.text(*device_id)
      .text_or(hostname, "")
      .text_or(mac_addr, "")
      .text_or(ip_addr, "")
      .text_or(os_type, "")
      .text_or(mdm_platform, "");
  // The empty field keeps the number of bars fixed: "d" alone hashes as "d||||||".
  if (enrolled_ts)
    pre.integer(*enrolled_ts);
  else
    pre.text("");

  shapes::DeviceColumns out;
  out.device_id.append(*device_id);
  out.hostname.append(hostname);
  out.mac_addr.append(mac_addr);
  out.ip_addr.append(ip_addr);
  out.os_type.append(os_type);
  out.mdm_platform.append(mdm_platform);
  out.enrolled_ts.append(enrolled_ts);
  pre.append_hex_cell(out.blake3_hash);
  return out.finish();
}

}  // namespace brindlewick::device_register
