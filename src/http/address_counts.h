// Open connections per client address, so that a few addresses cannot hold every
// connection the server can take. Entered on the accepting thread, left from whichever
// I/O thread ends the connection; the counts are split over shards so that no one lock is
// shared by every connection.
#pragma once

#include <array>
#include <atomic>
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
    const Key& key() const { return key_; }

   private:
    friend class AddressCounts;
    Hold(AddressCounts* owner, const Key& key) : owner_(owner), key_(key) {}
    AddressCounts* owner_ = nullptr;
    Key key_{};
  };

  AddressCounts() = default;
  AddressCounts(const AddressCounts&) = delete;
  AddressCounts& operator=(const AddressCounts&) = delete;

  // A place for one more connection from `address`.
  Hold enter(const boost::asio::ip::address& address);

  // Connections open from `address` now.
  size_t count(const boost::asio::ip::address& address) { return count(key_of(address)); }
  size_t count(const Key& key);

  // Addresses holding at least one connection now.
  size_t holders() const { return holders_.load(std::memory_order_relaxed); }

  struct Most {
    Key key;
    size_t held;
  };
  // The address holding the most connections, or nothing when none is held. Looks at
  // every address: for the rare moments the server is full, not for every connection.
  std::optional<Most> most();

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
  std::atomic<size_t> holders_{0};
};

}  // namespace brindlewick::http
