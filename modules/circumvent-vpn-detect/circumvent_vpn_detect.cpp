/*
 * Marks a packet as VPN traffic on any one of three signs: destination prefix, protocol name or
 * first payload bytes. Once the columns pass their checks, the scan is given a callback taking a
 * row index and destination, and the index picks the protocol and payload of that same row. A
 * second callback shapes the packet id for the event id.
 */
#include "circumvent-vpn-detect/circumvent_vpn_detect.h"

#include "circumvention_scan.h"
#include "column_check.h"
#include "unicode_text.h"

namespace brindlewick::circumvent_vpn_detect {

namespace {

constexpr std::string_view kEventType = "vpn_detected";
constexpr std::string_view kVpnProtocols[] = {"wireguard", "openvpn", "wg", "ovpn"};
// A WireGuard handshake initiation: message type 1, then three reserved zero bytes.
constexpr std::string_view kHandshakeStart("\x01\x00\x00\x00", 4);

bool is_vpn_protocol(std::string_view protocol) {
  // Full Unicode lower case, no trimming ("WG" matches, " wg" does not).
  if (unicode_text::is_ascii(protocol)) {
    for (auto name : kVpnProtocols) {
      // Lowering ASCII text keeps its length, so a name of another length cannot match and is
      // skipped.
      if (protocol.size() == name.size() && unicode_text::iequals(protocol, name)) return true;
    }
    return false;
  }
  const std::string lower = unicode_text::to_lower(protocol);
  for (auto name : kVpnProtocols) {
    if (lower == name) return true;
  }
  return false;
}

// "pkt-" and the rest, or "0" for any other identifier.
std::string_view id_suffix(std::string_view packet_id) {
  return packet_id.starts_with("pkt-") ? packet_id.substr(4) : std::string_view("0");
}

}  // namespace

bool is_vpn(std::string_view dst_ip, std::string_view protocol, std::string_view payload) {
  for (auto prefix : kVpnPrefixes) {
    if (dst_ip.starts_with(prefix)) return true;
  }
  // A payload shorter than the four marker bytes, an empty one included, is simply no match.
  return is_vpn_protocol(protocol) || payload.starts_with(kHandshakeStart);
}

record_batch::BatchResult process(record_batch::RecordBatch input) {
  record_batch::ColumnCheck check(input);
  const auto* packet_id = check.utf8("packet_id");
  const auto* src_ip = check.utf8("src_ip");
  const auto* dst_ip = check.utf8("dst_ip");
  const auto* protocol = check.utf8("protocol");
  const auto* payload = check.binary("payload_binary");
  const auto* timestamp = check.uint64("timestamp_ns");
  if (!check) return check.error();

  return circumvention_scan::events(kEventType, *packet_id, *src_ip, *dst_ip, *timestamp, id_suffix,
                                    [protocol, payload](size_t i, std::string_view dst) {
                                      return is_vpn(dst, protocol->value(i), payload->value(i));
                                    });
}

}  // namespace brindlewick::circumvent_vpn_detect
