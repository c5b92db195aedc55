#include "platform/redis/connection.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/redis/command.h"
#include "platform/redis/errc.h"
#include "platform/tls/client_context.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error dial_error(const Config& config, std::string_view step, const error_code& ec) {
  return Error(ec, "dial " + config.address + ": " + std::string(step) + ": " + ec.message());
}

// "127.0.0.1:6379", "[::1]:6379".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// The deadline timer and the way back to its connection, shared with the timer's
// handler: a handler may run after the connection is gone (a wait that had completed
// before a cancellation still runs), and finds `conn` empty then.
struct Connection::Watchdog {
  explicit Watchdog(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  Connection* conn = nullptr;
  std::uint64_t wait = 0;  // the wait in progress; an earlier one's handler is stale
};

Connection::Connection(asio::any_io_executor ex, asio::ssl::context& tls_context, bool tls)
    : stream_(std::move(ex), tls_context), tls_(tls), input_(new char[kInputSize]) {}

Connection::~Connection() {
  if (watchdog_) {
    watchdog_->conn = nullptr;
    watchdog_->timer.cancel();
  }
}

asio::awaitable<Error> Connection::open(const Config& config) {
  read_timeout_ = std::max(config.read_timeout, std::chrono::milliseconds::zero());
  write_timeout_ = std::max(config.write_timeout, std::chrono::milliseconds::zero());
  if (read_timeout_.count() > 0 || write_timeout_.count() > 0) {
    watchdog_ = std::make_shared<Watchdog>(stream_.get_executor());
    watchdog_->conn = this;
  }
  HostPort where = split_address(config.address);
  auto& socket = stream_.next_layer();
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(where.host, where.port, use_tuple);
  if (rec) co_return dial_error(config, "resolve", rec);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec) co_return dial_error(config, "connect", cec);
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // write() must not block; Asio's own operations do not mind.
  if (!tls_) socket.non_blocking(true, ignored);

  if (tls_) {
    if (Error e = tls::verify_host(stream_.native_handle(), where.host)) {
      co_return wrap("dial " + config.address + ": tls: ", e);
    }
    auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) co_return dial_error(config, "tls handshake", hec);
  }
  in_sync_ = true;
  co_return co_await login(config);
}

// AUTH and SELECT go out together; their replies say whether the login worked.
asio::awaitable<Error> Connection::login(const Config& config) {
  request_.clear();
  std::size_t n = 0;
  if (!config.password.empty() || !config.user.empty()) {
    std::array<std::string_view, 3> auth{"AUTH", config.user, config.password};
    if (config.user.empty()) auth[1] = config.password;
    append_command(request_, std::span(auth).first(config.user.empty() ? 2 : 3));
    ++n;
  }
  std::string db = std::to_string(config.database);
  if (config.database != 0) {
    std::array<std::string_view, 2> select{"SELECT", db};
    append_command(request_, select);
    ++n;
  }
  if (n == 0) co_return Error{};
  std::array<Reply, 2> replies;
  if (Error e = co_await round_trip(replies.data(), n)) co_return e;
  for (std::size_t i = 0; i < n; ++i) {
    if (replies[i].is(Reply::Type::error)) co_return Error(errc::server_error, replies[i].str);
  }
  co_return Error{};
}

asio::awaitable<Error> Connection::round_trip(Reply* replies, std::size_t n) {
  if (!in_sync_) co_return Error(errc::not_connected);
  in_sync_ = false;
  parser_.reset();
  drained_at_.reset();
  last_read_short_ = false;
  replied_ = false;
  // A transaction may run on a thread other than the connection's: the deadline's
  // handler runs where the exchange does.
  if (watchdog_) owner_ = co_await asio::this_coro::executor;
  if (read_timeout_.count() > 0) {
    read_by_ = Clock::now() + read_timeout_;
    schedule();
  }
  if (Error e = co_await write(request_)) co_return e;
  for (std::size_t i = 0; i < n; ++i) {
    if (Error e = co_await read_reply(replies[i])) co_return e;
  }
  read_by_ = Clock::time_point::max();
  schedule();
  // Bytes beyond the replies asked for were never asked for: the stream cannot be
  // trusted for the next command, though this one got its answer.
  in_sync_ = input_begin_ == input_end_;
  if (in_sync_ && last_read_short_) drained_at_ = std::chrono::steady_clock::now();
  co_return Error{};
}

// The parser starts each reply afresh: take() leaves it so, and an exchange cut short
// (an error, a cancellation) leaves the connection out of sync for good.
bool Connection::buffered_reply(Reply& out, error_code& ec) {
  if (input_begin_ == input_end_) return false;
  input_begin_ +=
      parser_.feed(std::string_view(input_.get() + input_begin_, input_end_ - input_begin_), ec);
  if (ec || !parser_.done()) return false;
  out = parser_.take();
  // A reply came: the next one has its full time again, from when it is waited for.
  replied_ = true;
  return true;
}

asio::awaitable<Error> Connection::read_reply(Reply& out) {
  for (;;) {
    error_code ec;
    if (buffered_reply(out, ec)) co_return Error{};
    if (ec) co_return ec;
    input_begin_ = input_end_ = 0;
    if (std::exchange(replied_, false) && read_by_ != Clock::time_point::max()) {
      read_by_ = Clock::now() + read_timeout_;
    }
    auto buffer = asio::buffer(input_.get(), kInputSize);
    std::size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await stream_.async_read_some(buffer, use_tuple);
    } else {
      std::tie(ec, n) = co_await stream_.next_layer().async_read_some(buffer, use_tuple);
    }
    if (ec) co_return failure(ec);
    input_end_ = n;
    // Less than offered: the socket held nothing more at that moment (plain TCP; TLS
    // records may hide more).
    last_read_short_ = !tls_ && n < kInputSize;
  }
}

void Connection::begin_exchange() {
  in_sync_ = false;
  parser_.reset();
  drained_at_.reset();
  last_read_short_ = false;
  replied_ = false;
  if (owner_) owner_ = {};  // the pipeline runs on the connection's own thread
  if (read_timeout_.count() > 0) {
    read_by_ = Clock::now() + read_timeout_;
    schedule();
  }
}

void Connection::end_exchange() {
  if (read_by_ != Clock::time_point::max()) {
    read_by_ = Clock::time_point::max();
    schedule();
  }
  in_sync_ = input_begin_ == input_end_;
  if (in_sync_ && last_read_short_) drained_at_ = std::chrono::steady_clock::now();
}

asio::awaitable<Error> Connection::write(std::string_view bytes) {
  // What fits the socket's buffer (the common case) is written here and now: no round of
  // the event loop for a completion, and no deadline to watch. Plain TCP only: a TLS
  // record cannot be cut short.
  error_code ec;
  if (!tls_) {
    std::size_t n = stream_.next_layer().write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec != asio::error::would_block && (ec || n == bytes.size())) {
      co_return ec ? failure(ec) : Error{};
    }
    bytes.remove_prefix(ec ? 0 : n);
  }
  if (write_timeout_.count() > 0) {
    write_by_ = Clock::now() + write_timeout_;
    schedule();
  }
  // No conditional operator around co_await: g++ 12 frees the unchosen frame twice.
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_, buffer, use_tuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream_.next_layer(), buffer, use_tuple);
  }
  if (write_by_ != Clock::time_point::max()) {
    write_by_ = Clock::time_point::max();
    schedule();
  }
  co_return ec ? failure(ec) : Error{};
}

void Connection::close() {
  in_sync_ = false;
  error_code ignored;
  stream_.next_layer().close(ignored);
  read_by_ = write_by_ = Clock::time_point::max();
  schedule();
}

// Lazy: a deadline that moved later leaves the wait as it is (it re-arms when it fires);
// only an earlier one, or none, touches the timer.
void Connection::schedule() {
  if (!watchdog_) return;
  const Clock::time_point next = std::min(read_by_, write_by_);
  if (next == Clock::time_point::max()) {
    if (armed_for_ != Clock::time_point::max()) {
      armed_for_ = Clock::time_point::max();
      ++watchdog_->wait;
      watchdog_->timer.cancel();
    }
    return;
  }
  if (next >= armed_for_) return;
  armed_for_ = next;
  watchdog_->timer.expires_at(next);
  auto fired = [w = watchdog_, wait = ++watchdog_->wait](error_code ec) {
    if (!ec && w->conn && w->wait == wait) w->conn->on_deadline();
  };
  if (owner_) {
    watchdog_->timer.async_wait(asio::bind_executor(owner_, std::move(fired)));
  } else {
    watchdog_->timer.async_wait(std::move(fired));
  }
}

void Connection::on_deadline() {
  armed_for_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  if (now >= write_by_) return time_out("write");
  if (now >= read_by_) return time_out("read");
  schedule();
}

// Closing wakes the read and the write in progress (with operation_aborted), which then
// report the time-out instead.
void Connection::time_out(std::string_view operation) {
  error_code ec;
  auto peer = stream_.next_layer().remote_endpoint(ec);
  std::string where = ec ? std::string("redis") : endpoint_text(peer);
  timed_out_ =
      Error(asio::error::timed_out, std::string(operation) + " tcp " + where + ": i/o timeout");
  close();
}

bool Connection::alive() {
  if (!in_sync_) return false;
  if (drained_at_ && std::chrono::steady_clock::now() - *drained_at_ < fresh_for) return true;
  char byte;
  ssize_t n = ::recv(stream_.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // Plain RESP never speaks unasked; TLS may carry session tickets after the handshake.
  return tls_;
}

}  // namespace platform::redis
