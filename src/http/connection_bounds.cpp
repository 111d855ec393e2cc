/*
 * Turns the descriptor limit and the memory allowance into three thresholds, then judges an
 * arrival against them from the counts it is given; it keeps no state.
 */
#include "http/connection_bounds.h"

#include <algorithm>

namespace brindlewick::http {

ConnectionBounds connection_bounds(size_t descriptor_limit) {
  const size_t fit = kConnectionsMemory / kConnectionCost;
  size_t descriptors = fit;
  if (descriptor_limit > 0) {
    // An eighth is kept back for the database, outbound calls, files and the listener.
    const size_t kept = std::max(kDescriptorsKeptBack, descriptor_limit / 8);
    // Tested by addition, since the unsigned difference could wrap: a limit of 1024 leaves 896,
    // one of 100 gets the floor of 16.
    descriptors = descriptor_limit > kept + 16 ? descriptor_limit - kept : 16;
  }
  ConnectionBounds b{};
  b.refuse_at = std::min(descriptors, fit);
  b.pressed_at = b.refuse_at / 2;
  b.evict_above = b.refuse_at - b.refuse_at / 8;
  return b;
}

size_t fair_share(const ConnectionBounds& bounds, size_t holders) {
  return std::max(kMinAddressShare, bounds.refuse_at / (holders + 1));
}

Admission admission(const ConnectionBounds& bounds, const Crowd& crowd) {
  if (crowd.open < bounds.pressed_at) return Admission::Admit;
  const size_t share = fair_share(bounds, crowd.holders);
  if (crowd.held >= share) return Admission::Refuse;
  if (crowd.open < bounds.refuse_at) return Admission::Admit;
  // When the largest holder is exactly at its share, it gives up no place and the newcomer gets
  // Full.
  if (crowd.open < bounds.refuse_at + kPlaceTakersPastBound && crowd.most > share) return Admission::TakePlace;
  return Admission::Full;
}

}  // namespace brindlewick::http
