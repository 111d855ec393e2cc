// Open connections per client address, so that one address cannot hold every connection
// the server can take. Entered on the accepting thread, left from whichever I/O thread
// ends the connection; the counts are split over shards so that no one lock is shared
// by every connection.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace brindlewick::http {

class AddressCounts {
 public:
  // IPv4 addresses count one by one; an IPv6 client counts by its /64, the prefix one
  // network hands out (a host may take any address within it).
  using Key = std::array<unsigned char, 16>;
  static Key key_of(const boost::asio::ip::address& address);

  // One connection's place in its address's count, given back when destroyed. Move-only.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(o.owner_), key_(o.key_) { o.owner_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (owner_) owner_->leave(key_);
    }

   private:
    friend class AddressCounts;
    Hold(AddressCounts* owner, const Key& key) : owner_(owner), key_(key) {}
    AddressCounts* owner_ = nullptr;
    Key key_{};
  };

  AddressCounts() = default;
  AddressCounts(const AddressCounts&) = delete;
  AddressCounts& operator=(const AddressCounts&) = delete;

  // A place for one more connection from `address`, or nothing when the address already
  // holds `share` connections and the server is `pressed` for room.
  std::optional<Hold> try_enter(const boost::asio::ip::address& address, size_t share, bool pressed);

  // Connections open from `address` now.
  size_t count(const boost::asio::ip::address& address);

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Shard {
    std::mutex lock;
    std::unordered_map<Key, size_t, KeyHash> open;
  };
  Shard& shard_of(const Key& k);
  void leave(const Key& k) noexcept;

  std::array<Shard, 64> shards_;
};

}  // namespace brindlewick::http
