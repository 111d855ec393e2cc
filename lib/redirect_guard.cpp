/*
 * Decides, one address at a time, whether a request may open a connection. admit() has classify()
 * sort the address into public or internal, and IPv6 forms that carry an IPv4 address end up in
 * the same range table as plain IPv4. The State links the calls of one request: connections for
 * the URL asked for must pass through admit() before those after a redirect, because they set the
 * flag that the later ones are judged by.
 */
#include "redirect_guard.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace brindlewick::redirect_guard {
namespace {

bool in_v4(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

// `address` in host byte order.
AddressClass classify_v4(uint32_t address) {
  struct Range {
    uint32_t network;
    int prefix;
  };
  // Each network must have zeros below its prefix, or the masked comparison could never match.
  static constexpr Range kInternal[] = {
      {0x00000000, 8},   // "this network", 0.0.0.0
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Range& r : kInternal)
    if (in_v4(address, r.network, r.prefix)) return AddressClass::Internal;
  return AddressClass::Public;
}

uint32_t v4_at(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

AddressClass classify_v6(const uint8_t (&a)[16]) {
  static constexpr uint8_t kZero[12] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // ::a.b.c.d (compatible, also :: and ::1), ::ffff:a.b.c.d and 64:ff9b::a.b.c.d carry IPv4.
  if (std::memcmp(a, kZero, 12) == 0 || std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0)
    return classify_v4(v4_at(a + 12));
  // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((a[0] & 0xFE) == 0xFC) return AddressClass::Internal;                   // fc00::/7 unique local
  // Only the top two bits of the second byte count: fe80 to febf match here, fec0 to feff on the
  // next line.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return AddressClass::Internal;   // fe80::/10 link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return AddressClass::Internal;   // fec0::/10 site-local
  if (a[0] == 0xFF) return AddressClass::Internal;                            // multicast
  return AddressClass::Public;
}

}  // namespace

AddressClass classify(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return AddressClass::Internal;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copied into a local of the right type, which avoids alignment and aliasing trouble; the
    // length test above ensures that enough bytes are there to copy.
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return classify_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    uint8_t bytes[16];
    std::memcpy(bytes, &v6.sin6_addr, sizeof bytes);
    return classify_v6(bytes);
  }
  return AddressClass::Internal;
}

bool admit(State& state, bool redirect_hop, const sockaddr* address, socklen_t length) {
  const bool is_public = classify(address, length) == AddressClass::Public;
  if (!redirect_hop) {
    // A name may resolve to several addresses; if any is public, the site is.
    state.first_hop_public = state.first_hop_public || is_public;
    return true;
  }
  return is_public || !state.first_hop_public;
}

}  // namespace brindlewick::redirect_guard
