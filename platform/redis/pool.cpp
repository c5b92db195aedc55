#include "platform/redis/pool.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace platform::redis {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every connection's stream is made with the context, TLS or not; the system roots (a few
// hundred certificates to parse, the costly part of start-up) are loaded only for TLS.
asio::ssl::context make_tls_context(bool tls) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  if (tls) {
    error_code ignored;  // without system roots every handshake fails, which says why
    ctx.set_default_verify_paths(ignored);
  }
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

Pool::Pool(asio::any_io_executor ex, Config config)
    : ex_(ex),
      config_(std::move(config)),
      tls_context_(make_tls_context(config_.tls)),
      places_(ex, std::max<std::size_t>(1, config_.pool_size)) {}

asio::awaitable<Result<Pool::Lease>> Pool::acquire() {
  if (!places_.try_send(error_code{})) {
    auto [ec] = co_await places_.async_send(error_code{}, use_tuple);
    if (ec)
      co_return Error(ec == asio::experimental::channel_errc::channel_cancelled
                          ? error_code(asio::error::operation_aborted)
                          : ec);
  }
  // The place goes back on every way out that does not hand it to a Lease, exceptions
  // included (a co_await in a cancelled coroutine throws).
  Lease place(this, nullptr);
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->alive()) {
      place.conn_ = std::move(conn);
      co_return std::move(place);
    }
  }
  auto conn = co_await dial();
  if (!conn) co_return conn.error();
  place.conn_ = std::move(*conn);
  co_return std::move(place);
}

std::optional<Pool::Lease> Pool::try_acquire() {
  if (!places_.try_send(error_code{})) return std::nullopt;
  Lease place(this, nullptr);  // gives the place back unless a connection is found
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) return std::nullopt;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->alive()) {
      place.conn_ = std::move(conn);
      return place;
    }
  }
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::dial() {
  using namespace asio::experimental::awaitable_operators;
  auto conn = std::make_unique<Connection>(ex_, tls_context_, config_.tls);
  asio::steady_timer timer(co_await asio::this_coro::executor, config_.dial_timeout);
  auto done = co_await (conn->open(config_) || timer.async_wait(use_tuple));
  if (done.index() == 1) {
    auto [ec] = std::get<1>(done);
    if (ec) co_return Error(asio::error::operation_aborted);  // the caller gave up
    co_return Error(asio::error::timed_out, "dial " + config_.address + ": i/o timeout");
  }
  if (Error e = std::get<0>(done)) co_return e;
  co_return conn;
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (conn && conn->reusable()) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  conn.reset();  // closed before its place is handed on
  places_.try_receive([](error_code) {});
}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Pool::Lease::reset() {
  if (pool_) std::exchange(pool_, nullptr)->give_back(std::move(conn_));
}

}  // namespace platform::redis
