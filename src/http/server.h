// The HTTP server: I/O threads (one event loop each), the lanes' thread pools and one
// listening socket that speaks HTTP/1.0, HTTP/1.1 and cleartext HTTP/2 with prior
// knowledge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/router.h"

namespace brindlewick::http {

class Server {
 public:
  // Starts the I/O and blocking threads; the error text when they cannot be made.
  static std::variant<std::unique_ptr<Server>, std::string> build();
  ~Server();

  // The operating system's error text when the address cannot be bound.
  std::optional<std::string> bind(std::string_view address, uint16_t port);
  // Accepts and serves on the calling thread and the I/O threads; never returns.
  [[noreturn]] void run(const RouteTable& table);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlewick::http
