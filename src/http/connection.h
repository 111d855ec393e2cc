// What every connection needs, and the two protocol handlers that an accepted
// connection is handed to once its first bytes tell HTTP/1 from HTTP/2.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/blocking_pool.h"
#include "http/dispatch.h"
#include "http/router.h"

namespace http {

struct ServerContext {
  const RouteTable& table;
  BlockingPool& pool;
};

// `initial`: bytes already read from the socket, handed on unchanged.
void start_http1(boost::asio::ip::tcp::socket socket, std::string_view initial, const ServerContext& ctx);
void start_http2(boost::asio::ip::tcp::socket socket, std::string_view initial, const ServerContext& ctx);

}  // namespace http
