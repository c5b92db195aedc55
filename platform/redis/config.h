// How to reach and log in to the store, and how hard to try.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::redis {

class Locator;

// How a command ended, for an observer: a reply (a nil reply apart: a missing key, or an
// EXEC that a changed key aborted), or an error (the server's, or the network's after the
// retries).
enum class CommandResult { ok, nil, error };

struct CommandEvent {
  std::string_view command;  // "GET", "HGET", "EXEC", ...: the client's own, never a key
  CommandResult result;
  std::chrono::steady_clock::duration duration;  // from the first attempt to the end
};

// Called on the caller's thread when a command ends; it must not block.
using CommandObserver = std::function<void(const CommandEvent&)>;

// The primary watched by Redis Sentinel, when `addresses` is not empty: the sentinels name
// it (and name its successor after a failover) instead of Config::address.
struct Sentinels {
  std::vector<std::string> addresses;  // "host:port" of each sentinel, asked in turn
  std::string master_name;             // the name the sentinels monitor the primary under
  std::string user;                    // AUTH to the sentinels, as Config::user/password
  std::string password;
  // A subscription to failover announcements that has been quiet this long is checked
  // with a PING; a sentinel that does not answer within Config::read_timeout (or this
  // long again, without a read time-out) is left for the next, as one that hung up is.
  // Zero: never checked.
  std::chrono::milliseconds ping_interval{10000};
};

struct Config {
  std::string address = "localhost:6379";  // "host:port", "[v6]:port"; unused with sentinels
  // TLS 1.2 or later; the server's certificate is checked against the system's trust
  // store and the host of `address` (also sent as SNI).
  bool tls = false;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty (and no user): no AUTH
  std::int64_t database = 0;

  // A command that fails at network level is sent again up to max_retries more times,
  // after pauses growing from min_backoff to max_backoff.
  int max_retries = 10;
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};

  // Connections open at most: the pipeline of single commands uses one, each running
  // transaction one more.
  std::size_t pool_size = 10 * std::max(1u, std::thread::hardware_concurrency());
  // Bounds name resolution, connect, TLS handshake and login of a new connection.
  std::chrono::milliseconds dial_timeout{5000};
  // While replies are owed on a connection, each must come within read_timeout of the one
  // before (of the write, for the first), and a write must end within write_timeout;
  // otherwise the connection is closed and its commands fail with a network error (and
  // are retried). Zero: no bound. A store that accepts and then stalls would otherwise
  // hold its commands, and whoever waits on them, for ever.
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};

  // Told of every command (those of transactions too), when set.
  CommandObserver observer;

  Sentinels sentinels;
  // Finds the primary through `sentinels`; clients given the same one share what it
  // learns. Made by the client when sentinels are set and this is empty.
  std::shared_ptr<Locator> locator;
};

}  // namespace platform::redis

namespace platform::redis {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" -> {host, port}; "[::1]:6379" -> {"::1", "6379"}; no port -> "6379".
inline HostPort split_address(std::string_view address) {
  std::size_t colon = address.rfind(':');
  std::size_t bracket = address.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    colon = address.size();
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = colon < address.size() ? address.substr(colon + 1) : "6379";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace platform::redis
