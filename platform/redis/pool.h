// The client's connections: at most pool_size open, idle ones reused last-in first-out
// (so a quiet client keeps few), new ones opened on demand. Safe from any thread. The
// command pipeline takes one like any user, for as long as it has commands in flight.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error/error.h"
#include "platform/redis/config.h"
#include "platform/redis/connection.h"

namespace platform::redis {

class Pool {
 public:
  // Use of one connection; going out of scope gives it back, or closes it when it is out
  // of sync or still watching keys (an interrupted or failed exchange).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    void reset();

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
  };

  Pool(boost::asio::any_io_executor ex, Config config);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free place (cancellable), then takes an idle connection or opens one.
  boost::asio::awaitable<Result<Lease>> acquire();
  // Without waiting: a free place and an idle connection that is alive, or nothing.
  std::optional<Lease> try_acquire();

  const Config& config() const { return config_; }

  // Whether `conn` still goes to the primary as far as the pool knows: always, without
  // sentinels; with them, while the primary is not suspected to have moved since.
  bool current(const Connection& conn) const {
    return !config_.locator || conn.epoch() == locator_epoch();
  }
  // The primary may have moved (see Locator::suspect); nothing without sentinels.
  void suspect_primary();

  // A new connection made as the pool makes its own (TLS, login, database, the primary the
  // locator finds, the dial time-out), taking no place: for a connection that is never
  // pooled, such as a subscription.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> dial();

 private:
  std::uint64_t locator_epoch() const;
  void give_back(std::unique_ptr<Connection> conn);

  boost::asio::any_io_executor ex_;
  Config config_;
  // Shared by every connection's stream; TLS connections verify the server with it.
  Result<std::shared_ptr<boost::asio::ssl::context>> tls_context_;
  // A token in the channel is an open place taken; a full channel makes takers wait.
  boost::asio::experimental::concurrent_channel<void(error_code)> places_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace platform::redis
