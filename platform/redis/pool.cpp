#include "platform/redis/pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "platform/redis/sentinel.h"
#include "platform/tls/client_context.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every connection's stream is made with a context, TLS or not. A plain connection never
// uses it, so it gets a bare one: the system roots (a few hundred certificates to parse,
// the costly part of start-up) are loaded only for TLS.
Result<std::shared_ptr<asio::ssl::context>> make_context(bool tls) {
  if (tls) return tls::make_client_context({});
  return std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
}

}  // namespace

Pool::Pool(asio::any_io_executor ex, Config config)
    : ex_(ex),
      config_(std::move(config)),
      tls_context_(make_context(config_.tls)),
      places_(ex, std::max<std::size_t>(1, config_.pool_size)) {
  if (!config_.sentinels.addresses.empty() && !config_.locator) {
    config_.locator = std::make_shared<Locator>(config_);
  }
}

std::uint64_t Pool::locator_epoch() const { return config_.locator->epoch(); }

void Pool::suspect_primary() {
  if (config_.locator) config_.locator->suspect();
}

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
    if (conn->alive() && current(*conn)) {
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
    if (conn->alive() && current(*conn)) {
      place.conn_ = std::move(conn);
      return place;
    }
  }
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Pool::dial() {
  using namespace asio::experimental::awaitable_operators;
  // Without a TLS context no connection can be made; every dial says why.
  if (!tls_context_) co_return wrap("dial " + config_.address + ": tls: ", tls_context_.error());
  if (config_.locator) {
    // The locator bounds each step of its search with the dial time-out itself.
    const std::uint64_t epoch = config_.locator->epoch();
    auto found = co_await config_.locator->connect(ex_, config_, **tls_context_);
    if (found) (*found)->set_epoch(epoch);
    co_return found;
  }
  auto conn = std::make_unique<Connection>(ex_, **tls_context_, config_.tls);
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
  if (conn && conn->reusable() && current(*conn)) {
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
