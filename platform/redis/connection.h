// One connection to the store (TCP or TLS), logged in and on the chosen database. A
// transaction holds it alone for its whole exchange (round_trip); the pipeline of single
// commands writes and reads on it at the same time (async_write, async_read_some).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/redis/config.h"
#include "platform/redis/parser.h"
#include "platform/redis/reply.h"

namespace platform::redis {

class Connection {
 public:
  Connection(boost::asio::any_io_executor ex, boost::asio::ssl::context& tls_context, bool tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Resolves and connects, runs the TLS handshake when asked, then AUTH and SELECT.
  boost::asio::awaitable<Error> open(const Config& config);

  // The bytes of the next exchange: clear it, append commands (see command.h).
  std::string& request() { return request_; }

  // Writes request() and reads `n` replies into `replies`. Error replies are replies,
  // not errors; an error here (network, protocol, cancellation) leaves the connection
  // out of sync for good.
  boost::asio::awaitable<Error> round_trip(Reply* replies, std::size_t n);

  // Whether the replies read so far match the commands sent: false from the start of an
  // exchange until its last reply, and for good after a failure.
  bool in_sync() const { return in_sync_; }
  // WATCHed keys live on the server per connection; such a connection is not pooled.
  bool watching() const { return watching_; }
  void set_watching(bool on) { watching_ = on; }

  // False when the server has closed the connection (or sent something unasked) while
  // it sat idle; checked without blocking before the connection is used again. Within
  // fresh_for of a reply whose read found nothing more to read, that read stands for the
  // check (a check is only ever as good as the moment it was made).
  bool alive();
  static constexpr std::chrono::microseconds fresh_for{1000};

  bool reusable() const { return in_sync_ && !watching_; }

  // Pipelined use: at most one write and one read in progress, both initiated and
  // completed on one strand. begin_exchange() before the first write of a series,
  // end_exchange() after its last reply, which leaves the connection in sync only when
  // no byte beyond that reply was read.
  void begin_exchange();
  void end_exchange();
  // Writes what the socket takes at once without waiting, and returns how much: plain
  // TCP only (a TLS record cannot be cut short by the caller), else 0 with would_block.
  std::size_t write_now(std::string_view bytes, boost::system::error_code& ec);
  // Writes all of `bytes` (kept alive by the caller); handler(error_code, std::size_t).
  template <class Handler>
  void async_write(std::string_view bytes, Handler&& handler) {
    auto buffer = boost::asio::buffer(bytes.data(), bytes.size());
    if (tls_) {
      boost::asio::async_write(stream_, buffer, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(stream_.next_layer(), buffer, std::forward<Handler>(handler));
    }
  }
  // Reads what arrives into the input buffer, once take_reply() has used it all up;
  // handler(error_code, std::size_t n), which then calls filled(n).
  template <class Handler>
  void async_read_some(Handler&& handler) {
    input_begin_ = input_end_ = 0;
    auto buffer = boost::asio::buffer(input_.get(), kInputSize);
    if (tls_) {
      stream_.async_read_some(buffer, std::forward<Handler>(handler));
    } else {
      stream_.next_layer().async_read_some(buffer, std::forward<Handler>(handler));
    }
  }
  void filled(std::size_t n);
  // The next whole reply from the bytes read so far: false when more bytes are needed,
  // or with `ec` set on bytes that are not RESP.
  bool take_reply(Reply& out, boost::system::error_code& ec);
  bool has_unread() const { return input_begin_ < input_end_; }
  // Ends the connection at once: pending operations complete with operation_aborted.
  void close();

 private:
  boost::asio::awaitable<Error> login(const Config& config);
  boost::asio::awaitable<Error> read_reply(Reply& out);

  static constexpr std::size_t kInputSize = 16 * 1024;

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  bool tls_;
  bool in_sync_ = false;
  bool watching_ = false;
  std::string request_;
  Parser parser_;
  std::unique_ptr<char[]> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  // When the last reply was read to the end of what the socket held; unset otherwise.
  std::optional<std::chrono::steady_clock::time_point> drained_at_;
  bool last_read_short_ = false;
};

}  // namespace platform::redis
