// The cancel of a statement past its deadline, seen from a stand-in for a pooler in front
// of the local PostgreSQL (scripts/dev-db): it forwards everything, and holds each cancel
// request's connection open after PostgreSQL took the cancel, until told to let it go. A
// pooler fails when that connection closes from our side first, so the end of the
// process waits for it. Skipped when PostgreSQL is down.
#include "db/connection.h"
#include "test_support/postgres_wire.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindlewick::db {
namespace {

using namespace std::chrono_literals;

using test_support::connect_to_postgres;
using test_support::kCancelRequestCode;
using test_support::read_exactly;

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (r <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) return;
    }
  }
}

// The stand-in for a pooler, on a loopback port of its own.
class CancelHoldingProxy {
 public:
  CancelHoldingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  std::string conninfo() const {
    return "postgres://brindlewick:quidfernhax9361@127.0.0.1:" + std::to_string(port_) +
           "/brindlewick?sslmode=disable&gssencmode=disable";
  }
  int cancels_taken() {
    std::lock_guard lock(mutex_);
    return cancels_taken_;
  }
  int closed_first_by_client() {
    std::lock_guard lock(mutex_);
    return closed_first_by_client_;
  }
  void let_cancels_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::thread([this, client] { serve(client); }).detach();
    }
  }

  void serve(int client) {
    char head[8];
    const int server = read_exactly(client, head, sizeof head) ? connect_to_postgres() : -1;
    uint32_t length = 0, code = 0;
    std::memcpy(&length, head, 4);
    std::memcpy(&code, head + 4, 4);
    if (server >= 0 && ntohl(length) == 16 && ntohl(code) == kCancelRequestCode) {
      char key[8];
      if (read_exactly(client, key, sizeof key) && ::send(server, head, 8, MSG_NOSIGNAL) == 8 &&
          ::send(server, key, 8, MSG_NOSIGNAL) == 8) {
        char byte;
        while (::recv(server, &byte, 1, 0) > 0) {
        }  // PostgreSQL closes once it took the cancel
        hold(client);
      }
    } else if (server >= 0 && ::send(server, head, sizeof head, MSG_NOSIGNAL) == sizeof head) {
      pump(client, server);
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  // Keeps the cancel request's connection until let go, noting a client that closes it
  // first.
  void hold(int client) {
    std::unique_lock lock(mutex_);
    ++cancels_taken_;
    while (!released_) {
      lock.unlock();
      pollfd p{client, POLLIN, 0};
      const bool closed = ::poll(&p, 1, 20) > 0;
      lock.lock();
      if (closed) {
        ++closed_first_by_client_;
        return;
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int cancels_taken_ = 0;
  int closed_first_by_client_ = 0;
  bool released_ = false;
};

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 600; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return predicate();
}

// Runs in a process of its own (db_end_cancels cannot be undone); exits 0 when all held.
[[noreturn]] void cancels_go_through_before_the_end(const std::string& key) {
  std::vector<std::string> wrong;
  auto check = [&wrong](bool ok, const char* what) {
    if (!ok) wrong.emplace_back(what);
  };
  auto held = db_connect("test");
  auto& lock_owner = std::get<DbConnection>(held);
  const std::string take = "SELECT pg_advisory_lock(" + key + ")";
  check(std::holds_alternative<DbRows>(lock_owner.exec(take.c_str(), {})), "lock taken");

  CancelHoldingProxy proxy;
  const std::string conninfo = proxy.conninfo();
  auto waiter = db_connect_to(conninfo.c_str(), DbClock::now() + 1s, "waiter");
  check(std::holds_alternative<DbConnection>(waiter), "connected through the proxy");
  if (auto* conn = std::get_if<DbConnection>(&waiter)) {
    auto timed_out = conn->exec(take.c_str(), {});
    check(std::holds_alternative<std::string>(timed_out), "the statement timed out");
  }
  check(eventually([&] { return proxy.cancels_taken() == 1; }), "the cancel reached PostgreSQL");

  // The cancel is still on its way (its connection held): the end waits, and gives up at
  // its deadline without closing that connection.
  check(!db_end_cancels(DbClock::now() + 300ms), "the end waited for the cancel");
  check(proxy.closed_first_by_client() == 0, "the cancel's connection was left open");
  proxy.let_cancels_go();
  check(db_end_cancels(DbClock::now() + 30s), "the cancel went through");
  check(proxy.closed_first_by_client() == 0, "the cancel's connection was closed by the other end");

  // After the end, a statement past its deadline is dropped without a cancel.
  auto late = db_connect_to(conninfo.c_str(), DbClock::now() + 1s, "late");
  if (auto* conn = std::get_if<DbConnection>(&late)) {
    auto timed_out = conn->exec(take.c_str(), {});
    check(std::holds_alternative<std::string>(timed_out), "the late statement timed out");
  } else {
    check(false, "connected late through the proxy");
  }
  check(proxy.cancels_taken() == 1, "no cancel after the end");

  for (const auto& w : wrong) std::fprintf(stderr, "failed: %s\n", w.c_str());
  std::fflush(stderr);
  std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(DbCancel, CancelsGoThroughBeforeTheProcessEnds) {
  if (auto c = db_connect(); std::holds_alternative<std::string>(c))
    GTEST_SKIP() << "PostgreSQL not reachable: " << std::get<std::string>(c);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string key = std::to_string(710000 + ::getpid());
  EXPECT_EXIT(cancels_go_through_before_the_end(key), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindlewick::db
