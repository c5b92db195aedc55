// Server-assisted client-side caching: one dedicated connection on which the server tells
// of every change to the keys under some prefixes, so that an owner may keep values of
// those keys in memory and drop them the moment they change.
//
// Why RESP2 with a redirect to itself: our parser and pipeline speak RESP2, and RESP3's
// push replies would be a new kind of reply that every connection would have to tell apart
// from the answers it waits for. In RESP2, CLIENT TRACKING sends invalidations as pub/sub
// messages to the client that REDIRECT names; naming this connection's own id, once it is
// subscribed to __redis__:invalidate, keeps the whole exchange on one connection, in the
// replies our parser already reads. BCAST (tracking by prefix, not by what was read) covers
// the reads of every other connection, so the values an owner caches are read through the
// ordinary clients as ever: no read needs this connection.
//
// The exchange: CLIENT ID, then CLIENT TRACKING on REDIRECT <id> BCAST PREFIX <p>... and
// SUBSCRIBE __redis__:invalidate. From the subscription's confirmation on, a write to a key
// under the prefixes (in any database) comes as ["message", "__redis__:invalidate", [keys]],
// and a flush of a database (FLUSHALL, FLUSHDB) with a nil in place of the keys.
//
// A subscribed connection is quiet while nothing changes: its messages are read outside any
// exchange, where the connection's read time-out does not run (connection.h). Instead it is
// checked with a PING whenever it has been quiet for ping_interval, which must be answered
// (["pong", ""]) within the store's read time-out, as any reply. A lost connection is made
// again after the client's growing pauses (backoff.h); with sentinels it follows the
// locator, and is replaced as soon as the locator's primary changes or is suspected.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/redis/config.h"
#include "platform/redis/connection.h"
#include "platform/redis/pool.h"
#include "platform/redis/reply.h"

namespace platform::redis {

// What one message on the tracking connection said changed.
struct Invalidation {
  bool all = false;               // every key may have changed (a flush)
  std::vector<std::string> keys;  // else these keys
};

// Told on the tracker's executor, in the order things happened.
struct TrackingEvents {
  // From now on every change is told: a new connection's subscription was confirmed.
  std::function<void()> established;
  // Changes may go untold from now on, until the next `established`: the connection failed,
  // or was given up because the primary changed. Told once for each run of failures: after
  // an `established`, or when the first attempt fails.
  std::function<void(const Error& why)> lost;
  std::function<void(const Invalidation&)> invalidated;
};

struct TrackingOptions {
  std::vector<std::string> prefixes;  // the keys followed: those starting with one of these
  // How long the connection may stay quiet before a PING checks it. Short, because until a
  // dead connection is noticed, changes go untold.
  std::chrono::milliseconds ping_interval{1000};
};

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  // Starts following on `ex`, which one thread runs, for as long as its context runs; the
  // connection is made with `config`'s settings, locator and time-outs.
  static std::shared_ptr<Tracker> start(boost::asio::any_io_executor ex, const Config& config,
                                        TrackingOptions options, TrackingEvents events);

  // What a message read on the tracking connection says changed; nullopt for anything
  // else (the subscription's confirmation, a PING's answer). A message on the channel in an
  // unknown shape says that everything may have changed.
  static std::optional<Invalidation> invalidation(const Reply& message);

 private:
  Tracker(boost::asio::any_io_executor ex, const Config& config, TrackingOptions options,
          TrackingEvents events);
  boost::asio::awaitable<void> run(std::shared_ptr<Tracker> self);
  // One connection, from its dial to its failure; `failed` is reset once it is established.
  boost::asio::awaitable<Error> session(int& failed);
  boost::asio::awaitable<Error> subscribe(Connection& conn);
  boost::asio::awaitable<Error> listen(Connection& conn);
  // The locator's epoch changed: a connection made before is given up.
  void primary_changed();

  boost::asio::any_io_executor ex_;
  Pool pool_;  // dials as the clients do; holds no connection
  TrackingOptions options_;
  TrackingEvents events_;
  std::chrono::milliseconds answer_within_;  // for a PING
  Connection* conn_ = nullptr;               // the connection in use, if any
  bool up_ = false;                          // `established` told, `lost` not since
  bool told_down_ = false;                   // `lost` told for the failures since
};

}  // namespace platform::redis
