// Bytes read from a client land first in a room of the I/O thread's own, and the
// connection keeps only what it has not used yet: a connection that waits for its client
// holds no read buffer, however much it once received.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace brindlewick::http {

inline constexpr size_t kReadRoom = 16 * 1024;

// The calling thread's read room. What is read into it is valid until the thread reads
// again: use it before the handler returns.
std::span<char> read_room();

// The calling thread's room for bytes that are read only to be dropped (a body nobody
// needs); never the read room, so that bytes are parsed from the one into the other.
std::span<char> discard_room();

// Waits until `socket` (non-blocking) has bytes or has ended, reads at most `most` of
// them into the read room, and calls done(error, bytes). The socket must outlive the
// wait (the handler holds its connection).
template <class Done>
void read_into_room(boost::asio::ip::tcp::socket& socket, size_t most, Done done) {
  socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                    [&socket, most, done = std::move(done)](boost::system::error_code ec) mutable {
                      if (ec) return done(ec, std::string_view());
                      const std::span<char> room = read_room();
                      const size_t n = socket.read_some(
                          boost::asio::buffer(room.data(), std::min(most, room.size())), ec);
                      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
                        return read_into_room(socket, most, std::move(done));
                      done(ec, std::string_view(room.data(), n));
                    });
}

}  // namespace brindlewick::http
