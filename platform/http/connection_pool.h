// Idle upstream connections kept for the next request to the same place: one pool per
// io_context (so a connection never leaves the thread that opened it), keyed by where the
// connection goes, kept for a bounded time and in a bounded number.
//
// The pool owns no timer and waits on nothing: connections whose time is up are closed at
// the pool's next use on that thread, so that an idle pool never keeps its io_context's
// run() from returning.
#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/http/upstream_stream.h"

namespace platform::http {

struct PoolOptions {
  // False: every request gets a connection of its own, closed after the reply.
  bool keep_alive = false;
  // Idle connections kept per io_context and upstream.
  std::size_t max_idle = 64;
  // How long an idle connection is kept; zero keeps it until the upstream closes it.
  std::chrono::seconds idle_timeout{90};
};

// A count that the pool's own thread changes and any thread may read (a metrics scrape):
// a relaxed load and store, no locked instruction.
class PoolCount {
 public:
  PoolCount& operator=(std::size_t n) {
    n_.store(n, std::memory_order_relaxed);
    return *this;
  }
  PoolCount& operator++() { return *this = *this + 1; }
  PoolCount& operator--() { return *this = *this - 1; }
  operator std::size_t() const { return n_.load(std::memory_order_relaxed); }  // NOLINT

 private:
  std::atomic<std::size_t> n_{0};
};

// What the pool of one io_context has done, for tests and operators.
struct PoolCounters {
  PoolCount opened;   // new connections made (counted by the transport)
  PoolCount reused;   // requests sent on a connection taken from the pool
  PoolCount resumed;  // new TLS connections that resumed a session
  PoolCount idle;     // idle connections now
};

class ConnectionPool final : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline boost::asio::execution_context::id id;

  explicit ConnectionPool(boost::asio::execution_context& context);
  ~ConnectionPool() override;

  // The pool of the io_context that runs `executor` (one thread runs an io_context, so the
  // pool takes no lock).
  static ConnectionPool& of(const boost::asio::any_io_executor& executor);

  // The most recently used idle connection to `key` that the peer has not closed and that
  // holds no unread bytes, or nullptr. Asking the socket costs a system call; a connection
  // put back less than `unchecked` ago is taken without asking, for a request that the
  // caller sends again on a new connection when this one turns out closed.
  std::unique_ptr<UpstreamStream> take(const std::string& key,
                                       std::chrono::steady_clock::duration unchecked = {});
  // Keeps `stream` for a later take(); the oldest connection to `key` goes when the pool
  // for it is full.
  void put(const std::string& key, std::unique_ptr<UpstreamStream> stream,
           const PoolOptions& options);

  PoolCounters& counters() { return counters_; }

 private:
  struct Idle {
    std::unique_ptr<UpstreamStream> stream;
    std::chrono::steady_clock::time_point put;
    std::chrono::steady_clock::time_point expires;  // time_point::max() when never
  };
  void shutdown() override;
  // Closes the connections whose time is up.
  void sweep(std::chrono::steady_clock::time_point now);

  std::unordered_map<std::string, std::deque<Idle>> idle_;  // oldest first
  // The earliest time a connection in the pool expires.
  std::chrono::steady_clock::time_point next_expiry_ = std::chrono::steady_clock::time_point::max();
  PoolCounters counters_;
};

}  // namespace platform::http
