// An asynchronous Redis client: a pool of RESP connections shared by any number of
// coroutines on any threads, the commands the gateway uses, retries of network failures
// and WATCH transactions. Errors are values; nothing is thrown to callers.
//
// Its executor must be run by one thread (the gateway has a client per serving thread);
// callers may be on any.
//
// Single commands (all but watch) are pipelined: the commands of all callers share one
// connection, those issued in the same turn of the event loop go out in one write, and
// replies are handed out in order (see pipeline.h). A transaction leases a connection
// of its own.
//
// Every command honours per-operation cancellation: a cancelled command completes with
// asio::error::operation_aborted; its reply, when it comes, is dropped. A transaction's
// connection that a cancellation interrupted is closed, not reused. Arguments are
// borrowed until the co_await completes.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/redis/config.h"
#include "platform/redis/errc.h"
#include "platform/redis/pipeline.h"
#include "platform/redis/pool.h"
#include "platform/redis/reply.h"
#include "platform/redis/tx.h"

namespace platform::redis {

class Client {
 public:
  // Connections are opened on first use, on `ex` (which must be running for commands
  // to progress); the client must outlive every command.
  Client(boost::asio::any_io_executor ex, Config config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  const Config& config() const { return pool_->config(); }

  // Commands that failed at network level and wait out the pause before their next
  // attempt: a state that callers (tests) can wait for instead of a clock.
  int pausing() const { return pausing_.load(std::memory_order_relaxed); }

  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  // Commands given a cancellation slot (a request's context) end at once with
  // operation_aborted when it fires, without another attempt; the others follow the
  // awaiting coroutine's own cancellation.
  Op<std::string> get(std::string_view key,
                      boost::asio::cancellation_slot cancel = {});  // errc::nil when missing
  boost::asio::awaitable<Error> set(std::string_view key, std::string_view value);
  Op<std::int64_t> del(std::string_view key);  // keys removed
  Op<std::string> hget(std::string_view key, std::string_view field,
                       boost::asio::cancellation_slot cancel = {});  // errc::nil when missing
  Op<bool> sismember(std::string_view key, std::string_view member);
  Op<std::int64_t> lpush(std::string_view key, std::string_view value);          // new length
  Op<std::int64_t> publish(std::string_view channel, std::string_view message);  // receivers
  boost::asio::awaitable<Error> ping();
  // One value per key, in order; nullopt for a missing key (or one not a string).
  Op<std::vector<std::optional<std::string>>> mget(std::span<const std::string> keys);

  // Any command; the reply as sent, except that an error reply becomes the Error.
  Op<Reply> command(std::span<const std::string_view> args);
  //   co_await client.command("INCR", "counter");
  template <class... Args>
  requires(sizeof...(Args) >= 1 && (std::convertible_to<const Args&, std::string_view> &&
                                    ...)) Op<Reply> command(const Args&... args) {
    std::array<std::string_view, sizeof...(Args)> all{std::string_view(args)...};
    co_return co_await run(all);
  }

  // WATCHes `keys` on a connection of its own, runs `body` with it, and ends the watch
  // (UNWATCH, or the EXEC the body ran) before the connection goes back; a connection
  // left mid-exchange by an error or a cancellation is closed instead, which ends the
  // watch on the server. Returns the body's result. An exception from the body is
  // rethrown after this clean-up.
  using TxBody = std::function<boost::asio::awaitable<Error>(Tx&)>;
  boost::asio::awaitable<Error> watch(std::span<const std::string_view> keys, TxBody body);
  boost::asio::awaitable<Error> watch(std::string_view key, TxBody body) {
    std::array<std::string_view, 1> keys{key};
    co_return co_await watch(std::span<const std::string_view>(keys), std::move(body));
  }

 private:
  // One command's whole road in one coroutine frame: its attempts (through the pipeline,
  // or with `keep` on a connection of its own, handed to the caller after a good reply),
  // the pauses between them, the observer, and `convert` of the reply into what the
  // caller gets. `args` holds the arguments (a span, or a Command by value), so the
  // commands above are plain functions that return this coroutine: a command costs one
  // frame, not one per layer.
  template <class Args, class Convert>
  boost::asio::awaitable<std::invoke_result_t<Convert, Result<Reply>&&>> exchange(
      Args args, Pool::Lease* keep, boost::asio::cancellation_slot cancel, Convert convert);
  Op<Reply> run(std::span<const std::string_view> args, Pool::Lease* keep = nullptr,
                boost::asio::cancellation_slot cancel = {});
  // The pause before another attempt; false when cancelled. Apart, so that the frame of
  // exchange() stays small enough for Asio to recycle (1020 bytes at most).
  boost::asio::awaitable<bool> pause(int attempt, boost::asio::cancellation_slot cancel);
  // One attempt on a leased connection; the lease goes to `keep` after a reply that is
  // not an error.
  Op<Reply> leased(std::span<const std::string_view> args, Pool::Lease* keep);

  // Shared with the pipeline's connection and I/O, which may end after the client.
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pipeline> pipeline_;
  std::atomic<int> pausing_{0};
};

}  // namespace platform::redis
