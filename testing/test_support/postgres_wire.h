// Raw sockets to the local PostgreSQL for tests that stand between the server and it (a
// stand-in pooler that delays, cuts or watches what passes).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace brindlewick::test_support {

// The code a cancel request carries in place of a protocol version.
inline constexpr uint32_t kCancelRequestCode = 80877102;

// A TCP connection to 127.0.0.1:5432, or -1.
inline int connect_to_postgres() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5432);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

inline bool read_exactly(int fd, char* out, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

inline bool send_all(int fd, const char* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

}  // namespace brindlewick::test_support
