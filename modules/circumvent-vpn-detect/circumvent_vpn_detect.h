// VPN detection: PacketRecord rows in, one CircumventionEvent row per packet out,
// "vpn_detected" for a packet to a listed VPN address block, with a VPN protocol name,
// or opening like a WireGuard handshake. Reports only; blocks nothing.
#pragma once

#include <string_view>

#include "record_batch.h"

namespace brindlewick::circumvent_vpn_detect {

// Address blocks of commercial VPN exit servers: three octets and a dot each.
inline constexpr std::string_view kVpnPrefixes[] = {
    "185.159.156.", "185.159.157.", "185.159.158.", "185.159.159.", "193.138.218.",
};

bool is_vpn(std::string_view dst_ip, std::string_view protocol, std::string_view payload);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::circumvent_vpn_detect
