// Finds the store's primary through Redis Sentinel and follows it across failovers: one
// object shared by every client of a process (safe from any thread), so the address that
// one client learns serves all, and one subscription to the sentinels' announcements
// serves them too.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/redis/config.h"
#include "platform/redis/connection.h"
#include "platform/redis/reply.h"

namespace platform::redis {

class Locator {
 public:
  // Sentinel connections use `config`'s sentinels, time-outs and retry pauses.
  explicit Locator(const Config& config);
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // A connection to the primary, opened with `primary`'s settings (TLS, login, database)
  // on `ex` and confirmed by ROLE: the known address first, unless suspected; then the
  // address that each sentinel names, in turn. Failing that, an error that names the
  // master and every sentinel asked: errc::unknown_master when each sentinel that
  // answered knows no such master, else retryable (a failover may be under way).
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(
      boost::asio::any_io_executor ex, const Config& primary, boost::asio::ssl::context& tls);

  // The primary may have moved (a connection to it failed, or it answered READONLY or
  // LOADING): the next connect asks the sentinels again, and connections made before
  // now are not reused.
  void suspect();
  // Changes whenever connections made before should not be reused any more.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // The primary's address last confirmed or announced; empty before the first.
  std::string primary() const;

  // Subscribes to "+switch-master" on one sentinel at a time, on `ex`, for as long as
  // `ex`'s context runs; a lost subscription moves on to the next sentinel. The first
  // call starts it; later calls do nothing.
  void follow(boost::asio::any_io_executor ex);
  // Told (on the follower's thread) of each announced move of our primary.
  void on_move(std::function<void(std::string_view address)> told) { on_move_ = std::move(told); }
  // Told, on whichever thread made the change, each time epoch() changes; safe to set at any
  // time, a later call replacing the earlier. It must be quick and not call the locator.
  void on_epoch_change(std::function<void()> told);

  // A reply to SENTINEL get-master-addr-by-name as "host:port"; nullopt for nil (the
  // sentinel knows no such master); an error for anything else.
  static Result<std::optional<std::string>> master_address(const Reply& reply);
  // Whether a reply to ROLE says "master".
  static bool is_master(const Reply& reply);

 private:
  boost::asio::awaitable<Result<std::optional<std::string>>> ask(boost::asio::any_io_executor ex,
                                                                 const std::string& sentinel);
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open_primary(
      boost::asio::any_io_executor ex, const std::string& address, Config primary,
      boost::asio::ssl::context& tls);
  boost::asio::awaitable<void> subscribe_loop();
  // Reads the announcements on a subscribed connection, checking a quiet one with PING,
  // until it fails; `failed` is reset by each message.
  boost::asio::awaitable<Error> listen(Connection& conn, const std::string& sentinel, int& failed);
  void announced(const Reply& message);
  Config sentinel_config(const std::string& address) const;
  void learn(const std::string& address);
  // The next connect asks the sentinels, but connections made so far stay in use.
  void reask();
  void epoch_changed();

  Sentinels sentinels_;
  std::chrono::milliseconds dial_timeout_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::chrono::milliseconds min_backoff_;
  std::chrono::milliseconds max_backoff_;
  // Connections to sentinels are plain TCP; a stream needs a context all the same.
  boost::asio::ssl::context plain_;

  mutable std::mutex mutex_;
  std::string address_;  // the primary's, when known
  bool suspected_ = true;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::size_t> preferred_{0};  // the sentinel that answered last
  std::atomic<bool> following_{false};
  boost::asio::any_io_executor follow_ex_;
  std::function<void(std::string_view)> on_move_;
  std::shared_ptr<const std::function<void()>> on_epoch_change_;  // under mutex_
};

}  // namespace platform::redis
