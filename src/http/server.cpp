#include "http/server.h"

#include <array>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/blocking_pool.h"
#include "http/connection.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kBlockingInitial = 8;
constexpr size_t kBlockingMax = 1024;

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

// Reads until the first bytes either are the HTTP/2 client preface or cannot be.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(tcp::socket socket, const ServerContext& ctx) : socket_(std::move(socket)), ctx_(ctx) {}

  void read() {
    socket_.async_read_some(asio::buffer(buf_.data() + got_, buf_.size() - got_),
                            [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                              self->on_read(ec, n);
                            });
  }

 private:
  void on_read(boost::system::error_code ec, size_t n) {
    if (ec) return;  // closed before a request: nothing to answer
    got_ += n;
    size_t m = std::min(got_, kPreface.size());
    std::string_view seen(buf_.data(), got_);
    if (std::memcmp(buf_.data(), kPreface.data(), m) != 0) return start_http1(std::move(socket_), seen, ctx_);
    if (got_ >= kPreface.size()) return start_http2(std::move(socket_), seen, ctx_);
    read();
  }

  tcp::socket socket_;
  const ServerContext& ctx_;
  std::array<char, 4096> buf_;
  size_t got_ = 0;
};

}  // namespace

struct Server::Impl {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<BlockingPool> pool;
  std::optional<tcp::acceptor> acceptor;
  std::optional<ServerContext> ctx;
  std::optional<asio::steady_timer> retry;
  size_t next = 0;

  void accept() {
    asio::io_context& target = *loops[next];
    next = (next + 1) % loops.size();
    acceptor->async_accept(target.get_executor(), [this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto exec = socket.get_executor();
        // The connection lives on the loop it was accepted onto.
        asio::post(exec, [this, s = std::move(socket)]() mutable {
          std::make_shared<Sniffer>(std::move(s), *ctx)->read();
        });
        return accept();
      }
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset) {
        return accept();
      }
      // Out of descriptors or memory: wait a little rather than spin.
      retry.emplace(acceptor->get_executor(), std::chrono::seconds(1));
      retry->async_wait([this](boost::system::error_code) { accept(); });
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::variant<std::unique_ptr<Server>, std::string> Server::build() {
  auto impl = std::make_unique<Impl>();
  try {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      impl->loops.push_back(std::make_unique<asio::io_context>(1));
      impl->guards.push_back(asio::make_work_guard(*impl->loops.back()));
    }
    impl->pool = std::make_unique<BlockingPool>(kBlockingInitial, kBlockingMax);
    // Loop 0 belongs to the thread that calls run().
    for (unsigned i = 1; i < n; ++i) {
      impl->threads.emplace_back([io = impl->loops[i].get()] { run_loop(*io); });
      impl->threads.back().detach();
    }
    impl->threads.clear();
  } catch (const std::exception& e) {
    return std::string("Failed building the Runtime: ") + e.what();
  }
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
  impl_->ctx.emplace(ServerContext{table, *impl_->pool});
  impl_->accept();
  for (;;) run_loop(*impl_->loops[0]);
}

}  // namespace http
