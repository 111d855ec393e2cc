// A tiny HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests of outbound calls: it
// records every request and answers each one with what the test's handler returns. It
// also serves as a forward proxy: a request in absolute form ("GET http://host/path")
// is recorded with that target and answered by the handler like any other, so a test
// can point http_proxy at it and no name is ever resolved.
//
//   fake_http::Server server([](const fake_http::Request& r) {
//     return fake_http::reply(200, "application/json", "{}");
//   });
//   call(server.url("/api/v1/sync"));
//   EXPECT_EQ(server.requests().at(0).method, "GET");
//
// Every connection is served on its own thread and closed after one answer. A reply
// with a delay waits (interruptibly: the destructor ends the wait) before answering;
// silence() never answers while the server lives.
//
// A server built without a handler answers every request with its current reply, which
// the test changes between calls:
//   fake_http::Server server;
//   server.set_reply(fake_http::reply(500, "application/json", "[]"));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brindlewick::fake_http {

struct Request {
  std::string method;
  std::string target;   // as sent: "/path?q" or, through a proxy, "http://host/path?q"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
      if (n == lower_name) return v;
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string content_type = "text/plain";  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop = false;                   // close the connection without any answer
};

// A plain answer: reply(200, "application/json", "{}").
inline Reply reply(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// A reply that never comes: the connection stays open, unanswered, until the server
// is destroyed (for time limits of the caller).
inline Reply silence() {
  Reply r;
  r.delay = std::chrono::hours(1);
  r.drop = true;
  return r;
}

// A loopback port with nothing listening on it (bound, then released).
inline uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Answers with the reply last given to set_reply() (200, empty, until then).
  Server() : Server([this](const Request&) {
    std::lock_guard lock(mu_);
    return current_;
  }) {}

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // A canned answer for every request.
  explicit Server(Reply reply) : Server([reply](const Request&) { return reply; }) {}

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(fd_);
  }

  // The reply of a server built without a handler, for the requests that follow.
  void set_reply(Reply reply) {
    std::lock_guard lock(mu_);
    current_ = std::move(reply);
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/") const { return base() + std::string(path); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // Reads until `done` says the buffer holds enough, the peer closes, or the server stops.
  bool read_until(int client, std::string& buf, const std::function<bool()>& done) {
    char chunk[65536];
    while (!done()) {
      if (stopping()) return false;
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  void serve(int client) {
    std::string buf;
    size_t head_end = std::string::npos;
    if (!read_until(client, buf, [&] { return (head_end = buf.find("\r\n\r\n")) != std::string::npos; })) {
      ::close(client);
      return;
    }
    Request req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(request_line.substr(sp2 + 1));
    size_t content_length = 0;
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(std::string(line.substr(0, colon)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") content_length = std::stoul(std::string(value));
        req.headers.emplace_back(std::move(name), std::string(value));
      }
      pos = end + 2;
    }
    const size_t body_start = head_end + 4;
    if (!read_until(client, buf, [&] { return buf.size() >= body_start + content_length; })) {
      ::close(client);
      return;
    }
    req.body = buf.substr(body_start, content_length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    if (!reply.drop && !stopping()) {
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
      if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
      for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
      out += reply.body;
      size_t sent = 0;
      while (sent < out.size()) {
        const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
  Reply current_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable for one scope, so loopback fakes are reached directly.
class NoProxyEnv {
 public:
  NoProxyEnv() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      vars_.emplace_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace brindlewick::fake_http
