// Bytes read from a client land first in a room of the I/O thread's own, and the
// connection keeps only what it has not used yet: a connection that waits for its client
// holds no read buffer, however much it once received.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace brindlewick::http {

inline constexpr size_t kReadRoom = 16 * 1024;

// The calling thread's read room, made on the thread's first read (threads that never
// read from a client hold none). What is read into it is valid until the thread reads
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

// Reads at most `most` bytes like read_into_room, but first into `small`, the
// connection's own few bytes: a read into a buffer of its own is tried at once and, when
// nothing is there, waits on the reactor without the socket being re-armed, which a
// readiness wait costs on every request. Only when `small` fills do its bytes move to the
// read room and the rest follow them there. done(error, bytes) gets bytes or an error,
// never both; `small` must outlive the read, like the socket.
template <class Done>
void read_small_first(boost::asio::ip::tcp::socket& socket, std::span<char> small, size_t most, Done done) {
  socket.async_read_some(
      boost::asio::buffer(small.data(), std::min(most, small.size())),
      [&socket, small, most, done = std::move(done)](boost::system::error_code ec, size_t n) mutable {
        if (ec || n < small.size() || n >= most) return done(ec, std::string_view(small.data(), n));
        const std::span<char> room = read_room();
        std::memcpy(room.data(), small.data(), n);
        const size_t more =
            socket.read_some(boost::asio::buffer(room.data() + n, std::min(most, room.size()) - n), ec);
        // Whatever the second read met (nothing more yet, the end, a reset), the bytes
        // are handed on first; the next read sees it again.
        done({}, std::string_view(room.data(), n + (ec ? 0 : more)));
      });
}

}  // namespace brindlewick::http
