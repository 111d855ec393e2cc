// Where a followed redirect may lead. A client that asks for a loopback or private
// address gets it; a site on a public address must not steer the request to one (this
// server's own ports, the local language model, the school's network) by answering with
// a redirect. The check runs on each address about to be connected, after name
// resolution, so a name that resolves differently later cannot slip past it.
#pragma once

#include <sys/socket.h>

namespace brindlewick::redirect_guard {

enum class AddressClass { Public, Internal };

// Loopback, private, shared (carrier-grade NAT), link-local, unique-local, site-local,
// unspecified, multicast, benchmarking and reserved ranges are internal; an IPv4 address
// inside IPv6 (mapped, compatible, NAT64) is judged by the IPv4 address. Anything that is
// not IPv4 or IPv6, or is too short to be one, is internal.
AddressClass classify(const sockaddr* address, socklen_t length);

// What one request has connected to so far.
struct State {
  bool first_hop_public = false;  // a connection for the URL asked for went to a public address
};

// Whether a connection to `address` may be opened. Connections for the URL asked for
// (`redirect_hop` false) always may; those after a redirect may go to an internal address
// only when the URL asked for did not lead to a public one.
bool admit(State& state, bool redirect_hop, const sockaddr* address, socklen_t length);

}  // namespace brindlewick::redirect_guard
