// One connection to the store (TCP or TLS), logged in and on the chosen database. A
// transaction holds it alone for its whole exchange (round_trip); the pipeline of single
// commands writes and reads on it at the same time (write, read_reply). Both ways read
// replies through the one parse loop of read_reply.
//
// Deadlines (Config::read_timeout, write_timeout): while replies are owed (within a
// round_trip, or from begin_exchange() to end_exchange()) one timer watches the
// connection. A reply that comes pushes the read deadline on (by a clock read when the
// next read of the socket starts, one however many replies a read brought), without
// touching the timer, which re-arms itself when it fires early; it is cancelled when no
// reply is owed any more, so an idle connection holds no pending wait. A missed deadline
// closes the connection, and the read or write in progress fails with the time-out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  ~Connection();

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

  // Which primary the connection was made for (Locator::epoch); 0 without sentinels.
  std::uint64_t epoch() const { return epoch_; }
  void set_epoch(std::uint64_t epoch) { epoch_ = epoch; }

  // Pipelined use, by one writer and one reader on the connection's thread: at most one
  // write() and one read_reply() in progress. begin_exchange() before the first write
  // of a series, end_exchange() after its last reply, which leaves the connection in
  // sync only when no byte beyond that reply was read.
  void begin_exchange();
  void end_exchange();
  // Writes all of `bytes` (kept alive by the caller): what the socket takes at once
  // without a round of the event loop (plain TCP), the rest awaited.
  boost::asio::awaitable<Error> write(std::string_view bytes);
  // The next whole reply, from the bytes already read or from the socket.
  boost::asio::awaitable<Error> read_reply(Reply& out);
  // The next whole reply from the bytes already read, without a coroutine: false when
  // they hold none (they are all used then, and read_reply() goes on from there) or on
  // bytes that are not RESP (`ec` set).
  bool buffered_reply(Reply& out, error_code& ec);
  bool has_unread() const { return input_begin_ < input_end_; }
  // Ends the connection at once: pending operations complete with operation_aborted.
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Watchdog;

  boost::asio::awaitable<Error> login(const Config& config);
  // What a failed read or write reports: the time-out that closed the connection, if one
  // did, else `ec`.
  Error failure(const error_code& ec) const { return timed_out_ ? timed_out_ : Error(ec); }
  // The timer waits for the earlier deadline, or not at all when neither is set.
  void schedule();
  void on_deadline();
  void time_out(std::string_view operation);

  static constexpr std::size_t kInputSize = 16 * 1024;

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  bool tls_;
  bool in_sync_ = false;
  bool watching_ = false;
  std::uint64_t epoch_ = 0;
  std::string request_;
  Parser parser_;
  std::unique_ptr<char[]> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  // When the last reply was read to the end of what the socket held; unset otherwise.
  std::optional<std::chrono::steady_clock::time_point> drained_at_;
  bool last_read_short_ = false;

  Clock::duration read_timeout_{};                        // zero: reads are not bounded
  Clock::duration write_timeout_{};                       // zero: writes are not bounded
  Clock::time_point read_by_ = Clock::time_point::max();  // the next reply's deadline
  bool replied_ = false;  // a reply was taken since the last read of the socket
  Clock::time_point write_by_ = Clock::time_point::max();   // the write in progress's
  Clock::time_point armed_for_ = Clock::time_point::max();  // the timer's wait, if any
  std::shared_ptr<Watchdog> watchdog_;                      // made when a time-out is set
  // Where the deadline's handler runs: the transaction's executor during a round_trip;
  // empty for the pipeline, which runs on the connection's own.
  boost::asio::any_io_executor owner_;
  Error timed_out_;
};

}  // namespace platform::redis
