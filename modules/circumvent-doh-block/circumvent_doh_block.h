// DNS-over-HTTPS detection: PacketRecord rows in, one CircumventionEvent row per packet
// out, "doh_detected" for HTTPS (port 443) to a listed public resolver. Reports only;
// blocks nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "record_batch.h"

namespace brindlewick::circumvent_doh_block {

// Public DNS resolvers that answer DNS-over-HTTPS, compared byte for byte.
inline constexpr std::string_view kDohResolvers[] = {
    "1.1.1.1",        "1.0.0.1",         "8.8.8.8",       "8.8.4.4",       "9.9.9.9",
    "149.112.112.112", "208.67.222.222", "208.67.220.220", "94.140.14.14", "94.140.15.15",
};

// The number in an identifier: every leading "pkt-" removed, then an unsigned 32-bit
// decimal with an optional "+" (leading zeros allowed); 0 for anything else.
uint32_t packet_number(std::string_view packet_id);

bool is_doh(std::string_view dst_ip, uint16_t dst_port);

record_batch::BatchResult process(record_batch::RecordBatch input);

}  // namespace brindlewick::circumvent_doh_block
