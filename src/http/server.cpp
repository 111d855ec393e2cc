#include "http/server.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/address_counts.h"
#include "http/blocking_pool.h"
#include "http/connection.h"
#include "http/connection_bounds.h"
#include "http/cpu_count.h"
#include "http/deadline.h"
#include "http/limits.h"
#include "http/read_room.h"

namespace brindlewick::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Runs one event loop until the process ends; an exception escaping a handler ends only
// the connection whose handler it was (its state is released with the handler).
void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::cerr << "connection aborted: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "connection aborted" << std::endl;
    }
  }
}

// The process's soft limit on descriptors; 0 when there is none.
size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(lim.rlim_cur);
}

// Reads until the first bytes either are the HTTP/2 client preface or cannot be. It keeps
// only bytes that may still be the preface; the read that decides is handed on as read.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(tcp::socket socket, const ServerContext& ctx, IdleList& idle, OpenConnection counted)
      : socket_(std::move(socket)),
        ctx_(ctx),
        idle_(idle),
        counted_(std::move(counted)),
        accepted_(Deadline::Clock::now()),
        deadline_(socket_.get_executor()) {}

  void start() {
    deadline_.bind(weak_from_this(), [this] {
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
    deadline_.at(accepted_ + limits().head);
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return deadline_.cancel();
    read();
  }

 private:
  void read() {
    read_into_room(socket_, kReadRoom, [self = shared_from_this()](boost::system::error_code ec, std::string_view fresh) {
      self->on_read(ec, fresh);
    });
  }

  void on_read(boost::system::error_code ec, std::string_view fresh) {
    if (ec) return deadline_.cancel();  // closed before a request: nothing to answer
    std::string joined;
    std::string_view seen = fresh;
    if (!early_.empty()) {
      joined.reserve(early_.size() + fresh.size());
      joined.append(early_).append(fresh);
      seen = joined;
    }
    size_t m = std::min(seen.size(), kPreface.size());
    if (std::memcmp(seen.data(), kPreface.data(), m) != 0) {
      deadline_.cancel();
      return start_http1(std::move(socket_), seen, ctx_, Arrival{accepted_, idle_, std::move(counted_)});
    }
    if (seen.size() >= kPreface.size()) {
      deadline_.cancel();
      return start_http2(std::move(socket_), seen, ctx_, Arrival{accepted_, idle_, std::move(counted_)});
    }
    early_ = std::string(seen);  // fewer bytes than the preface, all of them like it
    read();
  }

  tcp::socket socket_;
  const ServerContext& ctx_;
  IdleList& idle_;
  OpenConnection counted_;
  Deadline::Clock::time_point accepted_;
  Deadline deadline_;
  std::string early_;
};

}  // namespace

struct Server::Impl {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<IdleList>> idle;  // one per loop
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<Lanes> lanes;
  std::optional<tcp::acceptor> acceptor;
  std::optional<ServerContext> ctx;
  std::optional<asio::steady_timer> retry;
  ConnectionTally tally;
  AddressCounts addresses;
  ConnectionBounds bounds{};
  std::atomic<size_t> evictions_running{0};
  size_t next = 0;

  // Closes the longest-idle kept-alive connections on every loop, one round at a time.
  void evict_idle() {
    size_t expected = 0;
    if (!evictions_running.compare_exchange_strong(expected, loops.size())) return;
    // About 3% of the budget per round, spread over the loops.
    const size_t per_loop = (std::max<size_t>(16, bounds.refuse_at / 32) + loops.size() - 1) / loops.size();
    for (size_t i = 0; i < loops.size(); ++i) {
      asio::post(*loops[i], [this, i, per_loop] {
        idle[i]->close_oldest(per_loop);
        evictions_running.fetch_sub(1);
      });
    }
  }

  // The address a newcomer takes a place from, as last looked up. Every address is looked
  // at again when that one no longer holds more than the share, and every so often, since
  // the address holding the most changes; after a look that found none over the share,
  // not again for a while, so that a full server of many small addresses does not look
  // at them all for every arrival.
  std::optional<AddressCounts::Most> most;
  Deadline::Clock::time_point most_looked{};
  bool most_found = false;

  size_t most_held(size_t share) {
    const auto now = Deadline::Clock::now();
    const auto since = now - most_looked;
    if (most) most->held = addresses.count(most->key);
    const bool spent = !most || most->held <= share;
    if (since >= std::chrono::milliseconds(100) || (spent && (most_found || since >= std::chrono::milliseconds(10)))) {
      most = addresses.most();
      most_looked = now;
      most_found = most && most->held > share;
    }
    return most ? most->held : 0;
  }

  // Closes the longest-idle connection of `address` on loop `i`, or on the next loop when
  // that one has none, until every loop was tried.
  void take_place(size_t i, AddressCounts::Key address, size_t tried) {
    asio::post(*loops[i], [this, i, address, tried] {
      if (idle[i]->close_oldest_of(address) || tried + 1 == loops.size()) return;
      take_place((i + 1) % loops.size(), address, tried + 1);
    });
  }

  // A new connection's place in its address's count, or nothing when it is refused (see
  // admission). `loop`: where the connection will live, the first loop looked at for a
  // place to take.
  std::optional<AddressCounts::Hold> admit(const tcp::socket& socket, size_t loop) {
    const size_t open = tally.open.load(std::memory_order_relaxed);
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;  // gone already
    // Near the bound, idle connections make room before anyone has to be refused.
    if (open >= bounds.evict_above) evict_idle();
    if (open < bounds.pressed_at) return addresses.enter(peer.address());
    Crowd crowd{open, addresses.count(peer.address()), addresses.holders(), 0};
    if (crowd.held == 0) ++crowd.holders;
    if (open >= bounds.refuse_at) crowd.most = most_held(fair_share(bounds, crowd.holders));
    switch (admission(bounds, crowd)) {
      case Admission::Refuse:
        return std::nullopt;
      case Admission::Full:
        evict_idle();
        return std::nullopt;
      case Admission::TakePlace:
        take_place(loop, most->key, 0);
        break;
      case Admission::Admit:
        break;
    }
    return addresses.enter(peer.address());
  }

  void accept() {
    const size_t index = next;
    next = (next + 1) % loops.size();
    asio::io_context& target = *loops[index];
    acceptor->async_accept(target.get_executor(), [this, index](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        auto admitted = admit(socket, index);
        if (!admitted) {
          boost::system::error_code ignored;
          socket.close(ignored);
          return accept();
        }
        OpenConnection counted(tally, std::move(*admitted));
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto exec = socket.get_executor();
        // The connection lives on the loop it was accepted onto.
        asio::post(exec, [this, index, s = std::move(socket), c = std::move(counted)]() mutable {
          std::make_shared<Sniffer>(std::move(s), *ctx, *idle[index], std::move(c))->start();
        });
        return accept();
      }
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        return accept();
      }
      // Out of descriptors: make room by closing idle connections, then try again soon;
      // out of anything else: wait a little rather than spin.
      auto wait = std::chrono::milliseconds(1000);
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        evict_idle();
        wait = std::chrono::milliseconds(20);
      }
      retry.emplace(acceptor->get_executor(), wait);
      retry->async_wait([this](boost::system::error_code) { accept(); });
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::variant<std::unique_ptr<Server>, std::string> Server::build() {
  auto impl = std::make_unique<Impl>();
  try {
    const unsigned n = usable_cpu_count();
    for (unsigned i = 0; i < n; ++i) {
      impl->loops.push_back(std::make_unique<asio::io_context>(1));
      impl->idle.push_back(std::make_unique<IdleList>());
      impl->guards.push_back(asio::make_work_guard(*impl->loops.back()));
    }
    const Limits& l = limits();
    const auto pool_limits = [&](const char* name, Limits::Lane lane) {
      return BlockingPoolLimits{name, n, lane.max_threads, lane.max_queued, l.pool_idle};
    };
    impl->lanes.reset(new Lanes{BlockingPool(pool_limits("blocking lane", l.blocking_lane)),
                                BlockingPool(pool_limits("URL-check lane", l.url_check_lane)),
                                BlockingPool(pool_limits("peers' lane", l.peers_lane))});
    // Loop 0 belongs to the thread that calls run().
    for (unsigned i = 1; i < n; ++i) std::thread([io = impl->loops[i].get()] { run_loop(*io); }).detach();
  } catch (const std::exception& e) {
    // Loops that were started run on: the process is about to end, so their state is
    // left in place rather than destroyed under them.
    (void)impl.release();
    return std::string("Failed building the Runtime: ") + e.what();
  }
  impl->bounds = connection_bounds(descriptor_limit());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::optional<std::string> Server::bind(std::string_view address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  std::string where = std::string(address) + ":" + std::to_string(port);
  if (ec) return "bind " + where + ": " + ec.message();
  tcp::endpoint ep(addr, port);
  tcp::acceptor acceptor(*impl_->loops[0]);
  acceptor.open(ep.protocol(), ec);
  if (ec) return "bind " + where + ": " + ec.message();
  // Lets a restart bind while old connections linger; a live listener still fails.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return "bind " + where + ": " + ec.message();
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen " + where + ": " + ec.message();
  impl_->acceptor.emplace(std::move(acceptor));
  return std::nullopt;
}

void Server::run(const RouteTable& table) {
  impl_->ctx.emplace(ServerContext{table, *impl_->lanes});
  impl_->accept();
  for (;;) run_loop(*impl_->loops[0]);
}

}  // namespace brindlewick::http
