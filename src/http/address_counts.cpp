/*
 * Keeps a count of open connections per client key, spread over separately locked shards. Entering
 * adds one and returns a hold whose destruction takes it off again, and an entry exists only while
 * its count is above zero. That lets the atomic holder total change just when an entry appears or
 * goes.
 */
#include "http/address_counts.h"

#include <cstring>

namespace brindlewick::http {

AddressCounts::Key AddressCounts::key_of(const boost::asio::ip::address& address) {
  Key k{};
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::memcpy(k.data(), b.data(), b.size());
    k[15] = 4;  // apart from every IPv6 prefix, whose last eight bytes are zero
    return k;
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return key_of(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  std::memcpy(k.data(), b.data(), 8);
  return k;
}

size_t AddressCounts::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a: spread enough for addresses, no state.
  size_t h = 1469598103934665603ull;
  for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
  return h;
}

AddressCounts::Shard& AddressCounts::shard_of(const Key& k) { return shards_[KeyHash{}(k) % shards_.size()]; }

AddressCounts::Hold AddressCounts::enter(const boost::asio::ip::address& address) {
  const Key k = key_of(address);
  Shard& s = shard_of(k);
  std::lock_guard guard(s.lock);
  auto [it, fresh] = s.open.try_emplace(k, 0);
  if (fresh) holders_.fetch_add(1, std::memory_order_relaxed);
  ++it->second;
  return Hold(this, k);
}

size_t AddressCounts::count(const Key& k) {
  Shard& s = shard_of(k);
  std::lock_guard guard(s.lock);
  auto it = s.open.find(k);
  return it == s.open.end() ? 0 : it->second;
}

std::optional<AddressCounts::Most> AddressCounts::most() {
  std::optional<Most> top;
  for (Shard& s : shards_) {
    std::lock_guard guard(s.lock);
    for (const auto& [k, n] : s.open) {
      // Shards are locked one at a time, so counts may change during the scan; on a tie the first
      // one seen stays.
      if (!top || n > top->held) top = Most{k, n};
    }
  }
  return top;
}

void AddressCounts::leave(const Key& k) noexcept {
  Shard& s = shard_of(k);
  std::lock_guard guard(s.lock);
  auto it = s.open.find(k);
  if (it == s.open.end()) return;
  if (--it->second == 0) {
    s.open.erase(it);
    holders_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace brindlewick::http
