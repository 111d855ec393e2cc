// How many client connections the server holds at once: what its descriptors allow, and
// what fits in memory beside the memory budget, for each connection keeps a little
// uncounted (its own state and its read buffer's allowance). Once the server is pressed
// for room, each client address (or IPv6 network) may hold its fair share: the bound
// shared among the addresses holding connections, so that a few addresses cannot take
// every connection from the others.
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
// Descriptors never given to client connections, at least: the database's 32 connections
// and a cancel for each, the listener, files and outbound calls.
inline constexpr size_t kDescriptorsKeptBack = 96;
// A newcomer taking an idle connection's place is let in before that one has closed (it
// closes on its own loop): this many such may be open past the bound at once.
inline constexpr size_t kPlaceTakersPastBound = 16;

struct ConnectionBounds {
  size_t refuse_at;    // the bound: with this many open, only a newcomer taking a place is let in
  size_t pressed_at;   // from this many open, an address at its fair share is refused
  size_t evict_above;  // from this many open, the longest-idle connections go, so newcomers find room
};

// `descriptor_limit`: the process's soft limit on descriptors (0: unlimited).
ConnectionBounds connection_bounds(size_t descriptor_limit);

// What one address may hold once the server is pressed: the bound over the addresses
// holding connections (the one asking among them) and one more, so that a place is left
// for a newcomer; never fewer than kMinAddressShare.
size_t fair_share(const ConnectionBounds& bounds, size_t holders);

// What the server holds when a connection arrives.
struct Crowd {
  size_t open;     // connections open
  size_t held;     // of them, from the arrival's address
  size_t holders;  // addresses holding connections, the arrival's counted
  size_t most;     // what the address holding the most holds (looked at only at the bound)
};

enum class Admission {
  Admit,
  Refuse,
  TakePlace,  // admit, and close the longest-idle connection of the address holding the most
  Full,       // refuse, though under its share: the longest-idle connections make room
};

// An address under its fair share is never refused but when the server is full and no
// address holds more than its share: at the bound it takes the place of a connection of
// the address holding the most.
Admission admission(const ConnectionBounds& bounds, const Crowd& crowd);

}  // namespace brindlewick::http
