// A decision row whose insert did not end cleanly is written once: through a stand-in for
// a pooler in front of the local PostgreSQL (scripts/dev-db) that holds the insert's
// answer past its deadline, or cuts the connection before or after the insert ran. The
// rows kept are written by the background writer straight to PostgreSQL. Skipped when
// PostgreSQL is down.
#include "db/connection.h"
#include "db/log_row_writer.h"
#include "test_support/postgres_wire.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brindlewick::db {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInsert = "INSERT INTO traffic_logs";

using test_support::connect_to_postgres;
using test_support::kCancelRequestCode;
using test_support::read_exactly;
using test_support::send_all;

// What the stand-in does with the first insert into traffic_logs it sees.
enum class OnInsert {
  HoldAnswerUntilCancel,  // the insert commits at once; its answer comes after the cancel
  CutBeforeItRuns,        // the connection ends and the insert never reaches PostgreSQL
  CutAfterItCommitted,    // the connection ends once PostgreSQL answered, unanswered here
};

class InsertProxy {
 public:
  explicit InsertProxy(OnInsert act) : act_(act) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  InsertProxy(const InsertProxy&) = delete;
  InsertProxy& operator=(const InsertProxy&) = delete;
  // Once every connection through it has closed: the client closes a late statement's
  // connection after its cancel, which comes through here too.
  ~InsertProxy() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return serving_ == 0; });
    }
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }

  std::string conninfo() const {
    return "postgres://brindlewick:quidfernhax9361@127.0.0.1:" + std::to_string(port_) +
           "/brindlewick?sslmode=disable&gssencmode=disable";
  }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++serving_;
      }
      std::thread([this, client] {
        serve(client);
        ::close(client);
        std::lock_guard lock(mutex_);
        --serving_;
        changed_.notify_all();
      }).detach();
    }
  }

  void serve(int client) {
    char head[8];
    if (!read_exactly(client, head, sizeof head)) return;
    const int server = connect_to_postgres();
    if (server < 0) return;
    uint32_t length = 0, code = 0;
    std::memcpy(&length, head, 4);
    std::memcpy(&code, head + 4, 4);
    char key[8];
    if (ntohl(length) == 16 && ntohl(code) == kCancelRequestCode) {
      if (read_exactly(client, key, sizeof key) && send_all(server, head, 8) && send_all(server, key, 8)) {
        char byte;
        while (::recv(server, &byte, 1, 0) > 0) {
        }  // PostgreSQL closes once it took the cancel
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
      }
    } else if (send_all(server, head, sizeof head)) {
      pump(client, server);
    }
    ::close(server);
  }

  // Copies bytes both ways until either side closes, acting on the insert.
  void pump(int client, int server) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return;
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t r = ::recv(server, buf, sizeof buf, 0);
        if (r <= 0 || !send_all(client, buf, static_cast<size_t>(r))) return;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r <= 0) return;
      const bool insert = std::string_view(buf, static_cast<size_t>(r)).find(kInsert) != std::string_view::npos;
      if (insert && act_ == OnInsert::CutBeforeItRuns) return;
      if (!send_all(server, buf, static_cast<size_t>(r))) return;
      if (!insert) continue;
      if (act_ == OnInsert::CutAfterItCommitted) {
        // PostgreSQL's answer (the insert done and the connection ready) is not passed on.
        for (ssize_t got; (got = ::recv(server, buf, sizeof buf, 0)) > 0;)
          if (std::memchr(buf, 'Z', static_cast<size_t>(got)) != nullptr) break;
        return;
      }
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 60s, [this] { return cancelled_; });
    }
  }

  const OnInsert act_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int serving_ = 0;
  bool cancelled_ = false;
};

int64_t rows_of(const std::string& request_id) {
  auto c = db_connect();
  auto rows = std::get<DbConnection>(c).exec("SELECT count(*) FROM traffic_logs WHERE request_id = $1",
                                             {DbParam::text(request_id)});
  if (auto* r = std::get_if<DbRows>(&rows)) return db_bigint(*r, 0, 0).value_or(-1);
  return -1;
}

TEST(DbLateInsert, FailuresWorthARetry) {
  // (SQLSTATE, connection lost, worth a retry)
  struct Case {
    const char* state;
    bool lost;
    bool retry;
  };
  const Case cases[] = {
      {"55P03", false, true},  {"40P01", false, true},  {"40001", false, true}, {"57014", false, true},
      {"08P01", false, true},  {"", true, true},        {"53100", false, false}, {"42P01", false, false},
      {"42703", false, false}, {"23505", false, false}, {"", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db_failure_worth_retry(c.state, c.lost), c.retry) << c.state << (c.lost ? " lost" : "");
}

TEST(DbLateInsert, EachDecisionHasOneRowWhateverBecameOfItsInsert) {
  if (auto c = db_connect(); std::holds_alternative<std::string>(c))
    GTEST_SKIP() << "PostgreSQL not reachable: " << std::get<std::string>(c);
  const std::string tag = "lt" + std::to_string(::getpid()) + "-";
  struct Case {
    const char* name;
    OnInsert act;
  };
  const Case cases[] = {
      {"answer-after-cancel", OnInsert::HoldAnswerUntilCancel},
      {"cut-before", OnInsert::CutBeforeItRuns},
      {"cut-after-commit", OnInsert::CutAfterItCommitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request_id = tag + c.name;
    {
      InsertProxy proxy(c.act);
      const std::string conninfo = proxy.conninfo();
      auto connected = db_connect_to(conninfo.c_str(), DbClock::now() + 8s, "log_traffic");
      auto* conn = std::get_if<DbConnection>(&connected);
      ASSERT_NE(conn, nullptr) << std::get<std::string>(connected);
      log_row_or_keep(*conn, {.request_id = request_id, .device_id = "d", .url = "u", .domain = "dom",
                              .decision = "block", .tier = "blocklist", .reason = "why",
                              .timestamp_ns = db_now_ns()});
    }
    for (int i = 0; i < 1200 && db_kept_rows_pending() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(db_kept_rows_pending(), 0u);
    EXPECT_EQ(rows_of(request_id), 1);
  }
  auto c = db_connect();
  std::get<DbConnection>(c).exec("DELETE FROM traffic_logs WHERE request_id LIKE $1", {DbParam::text(tag + "%")});
}

}  // namespace
}  // namespace brindlewick::db
