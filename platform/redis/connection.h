// One connection to the store (TCP or TLS), logged in and on the chosen database. A
// command or a transaction holds it alone for its whole exchange.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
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

 private:
  boost::asio::awaitable<Error> login(const Config& config);
  boost::asio::awaitable<Error> read_reply(Reply& out);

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
