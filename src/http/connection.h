// What every connection needs, and the two protocol handlers that an accepted
// connection is handed to once its first bytes tell HTTP/1 from HTTP/2.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "heap_trim.h"
#include "http/address_counts.h"
#include "http/blocking_pool.h"
#include "http/dispatch.h"
#include "http/router.h"

namespace brindlewick::http {

struct ServerContext {
  const RouteTable& table;
  Lanes& lanes;

  // Where a handler that does not run on the I/O thread goes.
  BlockingPool& lane_of(const Route& route) const {
    switch (route.run) {
      case Run::UrlCheck:
        return lanes.url_check;
      case Run::Peers:
        return lanes.peers;
      case Run::Inline:
      case Run::Blocking:
        break;
    }
    return lanes.blocking;
  }
};

// The server's count of open connections, and of those closed since the heap was last
// handed back.
struct ConnectionTally {
  std::atomic<size_t> open{0};
  std::atomic<size_t> closed_since_trim{0};
};

// Counts an accepted socket, in all and for its client's address, for as long as its
// connection object lives.
class OpenConnection {
 public:
  // After this many connections closed, what they held is worth handing back.
  static constexpr size_t kTrimAfterClosed = 1024;

  OpenConnection(ConnectionTally& tally, AddressCounts::Hold address)
      : tally_(&tally), address_(std::move(address)) {
    tally_->open.fetch_add(1, std::memory_order_relaxed);
  }
  OpenConnection(OpenConnection&& o) noexcept : tally_(std::exchange(o.tally_, nullptr)), address_(std::move(o.address_)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  const AddressCounts::Key& address() const { return address_.key(); }
  // The last connection gone, or many gone since: the heap's peak is handed back.
  ~OpenConnection() {
    if (!tally_) return;
    const bool last = tally_->open.fetch_sub(1, std::memory_order_relaxed) == 1;
    const bool many = tally_->closed_since_trim.fetch_add(1, std::memory_order_relaxed) + 1 >= kTrimAfterClosed;
    if (last || many) {
      tally_->closed_since_trim.store(0, std::memory_order_relaxed);
      heap_trim::request();
    }
  }

 private:
  ConnectionTally* tally_;
  AddressCounts::Hold address_;
};

// Connections waiting for their client's next request on one I/O loop, the longest
// waiting first, with their client's address. Touched only from that loop's thread. When
// descriptors run short these are closed first: a fresh client matters more than a
// connection kept just in case; and a newcomer under its fair share takes the place of
// one of the address holding the most.
class IdleList {
 public:
  struct Member {
    virtual void close_idle() = 0;  // must leave the list
    virtual ~Member() = default;
  };
  struct Entry {
    std::weak_ptr<Member> member;
    AddressCounts::Key address;
  };
  using Position = std::list<Entry>::iterator;

  Position add(std::weak_ptr<Member> m, const AddressCounts::Key& address) {
    return members_.insert(members_.end(), Entry{std::move(m), address});
  }
  void remove(Position p) { members_.erase(p); }
  Position none() { return members_.end(); }

  void close_oldest(size_t n) {
    for (size_t i = 0; i < n && !members_.empty(); ++i) {
      if (auto m = members_.front().member.lock()) {
        m->close_idle();
      } else {
        members_.pop_front();
      }
    }
  }

  // Closes the longest-waiting connection from `address`; false when there is none.
  bool close_oldest_of(const AddressCounts::Key& address) {
    for (auto it = members_.begin(); it != members_.end();) {
      if (it->address != address) {
        ++it;
      } else if (auto m = it->member.lock()) {
        m->close_idle();
        return true;
      } else {
        it = members_.erase(it);
      }
    }
    return false;
  }

 private:
  std::list<Entry> members_;
};

// What a connection learns at accept.
struct Arrival {
  std::chrono::steady_clock::time_point accepted;
  IdleList& idle;
  OpenConnection counted;
};

// `initial`: bytes already read from the socket, handed on unchanged.
void start_http1(boost::asio::ip::tcp::socket socket, std::string_view initial, const ServerContext& ctx,
                 Arrival arrival);
void start_http2(boost::asio::ip::tcp::socket socket, std::string_view initial, const ServerContext& ctx,
                 Arrival arrival);

}  // namespace brindlewick::http
