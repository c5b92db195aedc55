#include "platform/redis/client.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <new>
#include <random>
#include <tuple>

#include "platform/redis/backoff.h"
#include "platform/redis/command.h"
#include "platform/redis/command_args.h"
#include "platform/redis/connection.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

using Args = std::span<const std::string_view>;

// Failures of the way to the server. Our own codes (server replies, bad protocol) would
// fail again the same way, and a cancellation is the caller's wish.
bool retryable(const error_code& ec) {
  return ec && ec.category() != category() && ec != asio::error::operation_aborted;
}

// Replies of a server that is not (or not yet) a usable primary: a replica (READONLY) or
// one still loading its data (LOADING). With sentinels, the primary has likely moved.
bool moved(std::string_view error_reply) {
  return error_reply.starts_with("READONLY ") || error_reply.starts_with("LOADING ");
}

std::uint64_t jitter() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return engine();
}

// Exceptions come only from Asio's refusal to await in a cancelled coroutine, or from
// memory exhaustion; both become values here.
Error from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return Error(se.code());
  } catch (const std::bad_alloc&) {
    return Error(make_error_code(boost::system::errc::not_enough_memory));
  } catch (...) {
    return Error(make_error_code(boost::system::errc::state_not_recoverable));
  }
}

// Counts a command in its pause for as long as it lasts, however it ends.
struct Pausing {
  explicit Pausing(std::atomic<int>& n) : n(n) { ++n; }
  ~Pausing() { --n; }
  Pausing(const Pausing&) = delete;
  Pausing& operator=(const Pausing&) = delete;
  std::atomic<int>& n;
};

Result<std::string> to_string(Result<Reply>&& r) {
  if (!r) return r.error();
  if (r->is(Reply::Type::nil)) return Error(errc::nil);
  if (!r->is(Reply::Type::bulk)) return Error(errc::unexpected_reply);
  return std::move(r->str);
}

Result<std::int64_t> to_integer(Result<Reply>&& r) {
  if (!r) return r.error();
  if (!r->is(Reply::Type::integer)) return Error(errc::unexpected_reply);
  return r->integer;
}

Error to_status(Result<Reply>&& r, std::string_view expected) {
  if (!r) return r.error();
  if (!r->is(Reply::Type::simple) || r->str != expected) return Error(errc::unexpected_reply);
  return Error{};
}

Result<Reply> as_sent(Result<Reply>&& r) { return std::move(r); }

std::span<const std::string_view> arguments(const Command& c) { return c.args(); }
std::span<const std::string_view> arguments(Args a) { return a; }

}  // namespace

Client::Client(asio::any_io_executor ex, Config config)
    : pool_(std::make_shared<Pool>(ex, std::move(config))),
      pipeline_(std::make_shared<Pipeline>(ex, pool_)) {}

Client::~Client() { pipeline_->shutdown(); }

template <class Held, class Convert>
asio::awaitable<std::invoke_result_t<Convert, Result<Reply>&&>> Client::exchange(
    Held held, Pool::Lease* keep, asio::cancellation_slot cancel, Convert convert) {
  const Args args = arguments(held);
  const Config& config = pool_->config();
  const bool observed = static_cast<bool>(config.observer);
  std::chrono::steady_clock::time_point start;
  if (observed) start = std::chrono::steady_clock::now();
  Result<Reply> r = Error();
  std::exception_ptr failure;
  try {
    for (int attempt = 0;; ++attempt) {
      // The pipelined send is awaited as an operation, not through use_awaitable, which
      // would wrap it in a coroutine frame of its own.
      if (keep) {
        r = co_await leased(args, keep);
      } else {
        r = co_await pipeline_->async_send(args, cancel, asio::deferred);
      }
      bool again = false;  // a reply that another attempt may improve on
      if (r) {
        if (!r->is(Reply::Type::error)) break;
        again = config.locator && moved(r->str);
        r = Error(errc::server_error, std::move(r->str));
        if (!again) break;
      }
      again = again || retryable(r.error().code());
      // With sentinels, such a failure may be a failover: the next attempt asks them.
      if (again) pool_->suspect_primary();
      if (!again || attempt >= config.max_retries) break;
      if (!co_await pause(attempt, cancel)) {
        r = Error(asio::error::operation_aborted);
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) r = from_exception(failure);
  if (observed) {
    const CommandResult result = !r                        ? CommandResult::error
                                 : r->is(Reply::Type::nil) ? CommandResult::nil
                                                           : CommandResult::ok;
    config.observer({args[0], result, std::chrono::steady_clock::now() - start});
  }
  co_return convert(std::move(r));
}

Client::Op<Reply> Client::run(Args args, Pool::Lease* keep, asio::cancellation_slot cancel) {
  return exchange(args, keep, cancel, as_sent);
}

asio::awaitable<bool> Client::pause(int attempt, asio::cancellation_slot cancel) {
  const Config& config = pool_->config();
  asio::steady_timer timer(
      co_await asio::this_coro::executor,
      retry_backoff(attempt, config.min_backoff, config.max_backoff, jitter()));
  Pausing pausing(pausing_);
  error_code ec;
  if (cancel.is_connected()) {
    std::tie(ec) = co_await timer.async_wait(
        asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
  } else {
    std::tie(ec) = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return !ec;
}

Client::Op<Reply> Client::leased(Args args, Pool::Lease* keep) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return lease.error();
  Connection& conn = **lease;
  conn.request().clear();
  append_command(conn.request(), args);
  Reply reply;
  if (Error err = co_await conn.round_trip(&reply, 1)) co_return err;
  if (!reply.is(Reply::Type::error)) *keep = std::move(*lease);
  co_return reply;
}

Client::Op<std::string> Client::get(std::string_view key, asio::cancellation_slot cancel) {
  return exchange(Command{"GET", key}, nullptr, cancel, to_string);
}

asio::awaitable<Error> Client::set(std::string_view key, std::string_view value) {
  return exchange(Command{"SET", key, value}, nullptr, {},
                  [](Result<Reply>&& r) { return to_status(std::move(r), "OK"); });
}

Client::Op<std::int64_t> Client::del(std::string_view key) {
  return exchange(Command{"DEL", key}, nullptr, {}, to_integer);
}

Client::Op<std::string> Client::hget(std::string_view key, std::string_view field,
                                     asio::cancellation_slot cancel) {
  return exchange(Command{"HGET", key, field}, nullptr, cancel, to_string);
}

Client::Op<bool> Client::sismember(std::string_view key, std::string_view member) {
  return exchange(Command{"SISMEMBER", key, member}, nullptr, {},
                  [](Result<Reply>&& r) -> Result<bool> {
                    auto n = to_integer(std::move(r));
                    // Error converts to bool too: say which side of the result it is.
                    if (!n) return Result<bool>(boost::system::in_place_error, n.error());
                    return *n != 0;
                  });
}

Client::Op<std::int64_t> Client::lpush(std::string_view key, std::string_view value) {
  return exchange(Command{"LPUSH", key, value}, nullptr, {}, to_integer);
}

Client::Op<std::int64_t> Client::publish(std::string_view channel, std::string_view message) {
  return exchange(Command{"PUBLISH", channel, message}, nullptr, {}, to_integer);
}

asio::awaitable<Error> Client::ping() {
  return exchange(Command{"PING"}, nullptr, {},
                  [](Result<Reply>&& r) { return to_status(std::move(r), "PONG"); });
}

Client::Op<std::vector<std::optional<std::string>>> Client::mget(
    std::span<const std::string> keys) {
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("MGET");
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = co_await run(args);
  if (!r) co_return r.error();
  if (!r->is(Reply::Type::array) || r->elements.size() != keys.size()) {
    co_return Error(errc::unexpected_reply);
  }
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (Reply& e : r->elements) {
    if (e.is(Reply::Type::bulk)) {
      values.emplace_back(std::move(e.str));
    } else if (e.is(Reply::Type::nil)) {
      values.emplace_back();
    } else {
      co_return Error(errc::unexpected_reply);
    }
  }
  co_return values;
}

Client::Op<Reply> Client::command(Args args) { return run(args); }

asio::awaitable<Error> Client::watch(std::span<const std::string_view> keys, TxBody body) {
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("WATCH");
  args.insert(args.end(), keys.begin(), keys.end());
  Pool::Lease lease;
  // WATCH is retried like any command: nothing depends on it yet.
  if (auto r = co_await run(args, &lease); !r) co_return r.error();
  Connection& conn = *lease;
  conn.set_watching(true);

  Tx tx(conn, pool_->config().observer);
  Error result;
  std::exception_ptr thrown;
  try {
    result = co_await body(tx);
  } catch (...) {
    thrown = std::current_exception();
  }
  // A transaction cut short by a failover is reported as failed, never retried here:
  // whether its EXEC was applied cannot be known. Later ones go to the new primary.
  if (retryable(result.code()) || (result == errc::server_error && moved(result.message()))) {
    pool_->suspect_primary();
  }
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (conn.watching() && conn.in_sync() && cancelled == asio::cancellation_type::none) {
    try {
      conn.request().clear();
      std::array<std::string_view, 1> unwatch{"UNWATCH"};
      append_command(conn.request(), unwatch);
      Reply reply;
      if (!co_await conn.round_trip(&reply, 1) && reply.is(Reply::Type::simple)) {
        conn.set_watching(false);
      }
    } catch (...) {
      // Cancelled while unwatching: the connection is closed with the lease.
    }
  }
  lease.reset();
  if (thrown) {
    if (cancelled != asio::cancellation_type::none) co_return Error(asio::error::operation_aborted);
    std::rethrow_exception(thrown);
  }
  co_return result;
}

}  // namespace platform::redis
