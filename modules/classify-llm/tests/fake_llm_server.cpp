/*
 * Runs a small HTTP server on the loopback address for tests, on a thread of its own. serve()
 * waits for a connection or the stop signal and hands each connection to handle(), which records
 * the request and then replies or stays silent. One connection is handled at a time. mu_ guards
 * the reply settings and the recorded requests, which the test thread and the server thread share.
 */
#include "fake_llm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_llm {

namespace {

// The caller owns the returned descriptor. Binding to port 0 lets the system choose a free port,
// and getsockname reads back which one it was.
int bound_socket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads until `want` is satisfied or the peer stops sending for a while.
bool read_more(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  // Two seconds without data end the wait, so a stalled client can't block the server thread for
  // good.
  if (::poll(&p, 1, 2000) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

// The socket never listens and is closed before the return, so a connection is refused as long as
// nobody else takes the port.
uint16_t unused_port() {
  uint16_t port = 0;
  int fd = bound_socket(&port);
  ::close(fd);
  return port;
}

FakeLlmServer::FakeLlmServer() {
  listen_fd_ = bound_socket(&port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
  // Started last, because serve() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeLlmServer::~FakeLlmServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // The byte written above wakes serve(). The descriptors may be closed only after the join, when
  // the thread no longer uses them.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FakeLlmServer::answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  silent_ = false;
}

void FakeLlmServer::never_answer() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

std::string FakeLlmServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/generate";
}

std::vector<CapturedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeLlmServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a waiting connection doesn't delay the stop.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) handle(fd);
    }
  }
}

void FakeLlmServer::handle(int fd) {
  std::string buf;
  size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, buf)) break;
  CapturedRequest req;
  if (header_end != std::string::npos) {
    const size_t line_end = buf.find("\r\n");
    req.request_line = buf.substr(0, line_end);
    // For "POST / HTTP/1.1", "A: b" and the blank line, line_end is 15 and header_end is 21, which
    // leaves 21 - 15 - 2 = 4 characters, "A: b".
    req.headers = buf.substr(line_end + 2, header_end - line_end - 2);
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
      if (auto at = req.headers.find(name); at != std::string::npos)
        length = std::strtoul(req.headers.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
    while (buf.size() < header_end + 4 + length)
      if (!read_more(fd, buf)) break;
    req.body = buf.substr(header_end + 4);
  }

  // Locked only after the slow reading is done. The request is recorded before the reply goes out,
  // so a client that has its answer will find it in requests().
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(req));
  if (silent_) {
    // Closing the socket now would end the client's wait early instead of letting it time out.
    held_.push_back(fd);  // closed when the server stops
    return;
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Status\r\n" +
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  size_t sent = 0;
  while (sent < reply.size()) {
    // send may take only part of the reply, hence the loop. MSG_NOSIGNAL keeps a client that has
    // hung up from killing the process with SIGPIPE.
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace testing_llm
