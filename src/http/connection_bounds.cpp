#include "http/connection_bounds.h"

#include <algorithm>

namespace brindlewick::http {

ConnectionBounds connection_bounds(size_t descriptor_limit) {
  const size_t fit = kConnectionsMemory / kConnectionCost;
  // Descriptors are kept back for the database, outbound calls, files and the listener;
  // idle connections start to go before the reserve is touched, new ones are refused
  // only halfway into it.
  size_t descriptors = fit + fit / 8;
  size_t reserve = descriptors / 8;
  if (descriptor_limit > 0) {
    reserve = std::max<size_t>(64, descriptor_limit / 8);
    descriptors = descriptor_limit > reserve + 16 ? descriptor_limit - reserve : 16;
  }
  ConnectionBounds b{};
  b.refuse_at = std::min(descriptors + reserve / 2, fit);
  b.evict_above = std::min(descriptors, fit - fit / 8);
  b.pressed_at = b.refuse_at / 2;
  b.address_share = std::max(kMinAddressShare, b.refuse_at / 8);
  return b;
}

}  // namespace brindlewick::http
