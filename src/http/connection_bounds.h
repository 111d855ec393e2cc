// How many client connections the server holds at once: what its descriptors allow, and
// what fits in memory beside the memory budget, for each connection keeps a little
// uncounted (its own state and its read buffer's allowance). One client address may hold
// no more than its share once the server is pressed for room, so that one address (or
// one IPv6 network) cannot take every connection from the others.
#pragma once

#include <cstddef>

namespace brindlewick::http {

// What all connections together may hold uncounted, and what one holds at most: its
// state and its read buffer's allowance (an HTTP/2 connection counts its session's
// larger share against the budget).
inline constexpr size_t kConnectionsMemory = 256u * 1024 * 1024;
inline constexpr size_t kConnectionCost = 16u * 1024;
// An address may always hold this many, enough for a school's lab behind one NAT.
inline constexpr size_t kMinAddressShare = 512;

struct ConnectionBounds {
  size_t evict_above;    // past this many open, the longest-idle kept-alive connections go
  size_t refuse_at;      // with this many open, a new connection is closed at once
  size_t pressed_at;     // from this many open, an address over its share is refused
  size_t address_share;  // what one address may hold when the server is pressed
};

// `descriptor_limit`: the process's soft limit on descriptors (0: unlimited).
ConnectionBounds connection_bounds(size_t descriptor_limit);

}  // namespace brindlewick::http
