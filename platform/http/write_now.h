// Writing to a socket in the non-blocking mode: what the socket takes at once goes without
// awaiting anything. A reply or request of a few hundred bytes nearly always fits in the
// socket's send buffer, and an awaited write of it costs a trip through the scheduler and a
// resumption of the coroutine for bytes that a single send() hands over.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstddef>

#include "platform/error/error.h"

namespace platform::http {

// Drops the first `n` bytes from a sequence of buffers held in `buffers` (a vector-like
// container of const_buffer), so that what is left is what remains to be written.
template <class Buffers>
void consume_front(Buffers& buffers, std::size_t n) {
  std::size_t whole = 0;
  while (whole < buffers.size() && n >= buffers[whole].size()) n -= buffers[whole++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!buffers.empty()) buffers.front() += n;
}

// Sends what `socket` (in the non-blocking mode) takes now, and drops it from `buffers`.
// A socket in the blocking mode sends nothing here. Returns the bytes sent; `ec` is set when the
// send failed otherwise than by a full socket, and then nothing was sent. Empty buffers leave as
// they came.
template <class Socket, class Buffers>
std::size_t write_now(Socket& socket, Buffers& buffers, error_code& ec) {
  ec = {};
  // A socket in the blocking mode would hold the thread up until the peer reads.
  if (!socket.non_blocking() || boost::asio::buffer_size(buffers) == 0) return 0;
  std::size_t n = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) return 0;
  consume_front(buffers, n);
  return n;
}

}  // namespace platform::http
