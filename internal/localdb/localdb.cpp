#include "internal/localdb/localdb.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/common/env.h"
#include "platform/log/log.h"
#include "platform/redis/sentinel.h"
#include "platform/redis/tracking.h"
#include "platform/text/parse_int.h"
#include "platform/text/quote.h"

namespace localdb {
namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using platform::redis::Config;

namespace {

constexpr std::string_view DefaultHost = "localhost:6379";

std::atomic<bool> checked{false};
std::once_flag once;
// The process client, for threads without one of their own. It and its context live as
// long as the process: a thread may still use them while static objects are destroyed.
Client* process_client = nullptr;
asio::io_context* process_io = nullptr;  // the process client's context
// The tracker of track(), never destroyed (its context outlives static objects).
std::shared_ptr<platform::redis::Tracker>* tracker = nullptr;
// This thread's own client (bind_thread).
thread_local Client* thread_client = nullptr;

// The threads' clients, never destroyed: a thread's context may be destroyed after the
// thread ends, with coroutines that still refer to its client. Listed here so that they
// stay reachable once their threads are gone.
struct BoundClient {
  Client client;
  BoundClient* next;
};
std::atomic<BoundClient*> bound_clients{nullptr};

// Checks the store and creates the process client, once; exits with status 2 on failure.
Client& process(Deadline deadline) {
  if (checked.load(std::memory_order_acquire)) return *process_client;
  std::call_once(once, [deadline] {
    std::string failure;
    try {
      auto* io = new asio::io_context(1);
      auto client = initLocalDB(io->get_executor(), deadline);
      if (client) {
        process_client = client->release();
        process_io = io;
        if (const auto& locator = process_client->config().locator) {
          locator->on_move(
              [name = process_client->config().sentinels.master_name](std::string_view address) {
                platform::log::write(fmt::format("Redis primary {} moved to {}",
                                                 platform::text::quoted(name), address));
              });
          locator->follow(io->get_executor());
        }
        std::thread([io] {
          auto work = asio::make_work_guard(*io);
          io->run();
        }).detach();
        checked.store(true, std::memory_order_release);
        return;
      }
      failure = client.error().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    platform::log::write(failure);
    platform::log::flush();
    std::_Exit(2);
  });
  return *process_client;
}

}  // namespace

platform::Result<Config> config_from_env() {
  Config config;
  std::string host = common::get_env("REDIS_HOST");
  config.address = host.empty() ? std::string(DefaultHost) : host;
  config.tls = common::get_env("REDIS_SSL") == "yes";
  if (std::string db = common::get_env("REDIS_DATABASE"); !db.empty()) {
    auto n = platform::text::parse_int(db);
    if (!n) {
      return Error(n.error().code(), fmt::format("invalid REDIS_DATABASE value {}: {}",
                                                 platform::text::quoted(db), n.error().message()));
    }
    config.database = *n;
  }
  config.user = common::get_env("REDIS_USER");
  config.password = common::get_env("REDIS_PASSWORD");
  if (std::string sentinels = common::get_env("REDIS_SENTINELS"); !sentinels.empty()) {
    auto& s = config.sentinels;
    for (std::size_t at = 0; at <= sentinels.size();) {
      std::size_t end = std::min(sentinels.find(',', at), sentinels.size());
      std::string one = sentinels.substr(at, end - at);
      one.erase(0, one.find_first_not_of(" \t"));
      one.erase(one.find_last_not_of(" \t") + 1);
      if (!one.empty()) s.addresses.push_back(std::move(one));
      at = end + 1;
    }
    if (s.addresses.empty()) {
      return Error(make_error_code(std::errc::invalid_argument),
                   fmt::format("invalid REDIS_SENTINELS value {}: no sentinel address",
                               platform::text::quoted(sentinels)));
    }
    s.master_name = common::get_env("REDIS_MASTER_NAME");
    if (s.master_name.empty()) {
      return Error(make_error_code(std::errc::invalid_argument),
                   "REDIS_MASTER_NAME is required with REDIS_SENTINELS");
    }
    s.user = common::get_env("REDIS_SENTINEL_USER");
    s.password = common::get_env("REDIS_SENTINEL_PASSWORD");
    // One locator for the process: every client (one per I/O thread) shares the primary
    // it finds and the one subscription that follows failovers.
    config.locator = std::make_shared<platform::redis::Locator>(config);
  }
  return config;
}

platform::Result<std::unique_ptr<Client>> initLocalDB(asio::any_io_executor ex, Deadline deadline) {
  auto config = config_from_env();
  if (!config) return config.error();

  // The check runs here, on this thread, with a client of its own: `ex` may belong to a
  // context that no thread runs yet.
  asio::io_context io;
  Client probe(io.get_executor(), *config);
  asio::cancellation_signal cancel;
  std::optional<Error> pinged;
  asio::co_spawn(io, probe.ping(),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr, Error e) { pinged = e; }));
  io.run_until(deadline);
  if (!pinged) {
    cancel.emit(asio::cancellation_type::terminal);  // completes promptly, then the loop ends
    io.restart();
    io.run();
    pinged = Error(asio::error::timed_out, "context deadline exceeded");
  }
  if (*pinged) return platform::wrap("failed to connect to Redis: ", *pinged);
  return std::make_unique<Client>(std::move(ex), std::move(*config));
}

Client& DBWithContext(Deadline deadline) {
  return thread_client ? *thread_client : process(deadline);
}

Client& DB() { return DBWithContext(NoDeadline); }

constexpr std::size_t kConnectionsPerThread = 10;

void bind_thread(asio::any_io_executor ex, unsigned threads,
                 platform::redis::CommandObserver observer) {
  Config config = process(NoDeadline).config();
  config.observer = std::move(observer);
  // Ten connections per serving thread: a pool of ten per CPU the process may use, whatever
  // the machine has (the threads follow those CPUs).
  static_cast<void>(threads);
  config.pool_size = kConnectionsPerThread;
  auto* bound = new BoundClient{Client(std::move(ex), std::move(config)),
                                bound_clients.load(std::memory_order_relaxed)};
  while (!bound_clients.compare_exchange_weak(bound->next, bound, std::memory_order_release)) {
  }
  thread_client = &bound->client;
}

void track(std::vector<std::string> prefixes, platform::redis::TrackingEvents events) {
  process(NoDeadline);
  if (tracker) return;
  platform::redis::TrackingOptions options;
  options.prefixes = std::move(prefixes);
  tracker = new std::shared_ptr<platform::redis::Tracker>(platform::redis::Tracker::start(
      process_io->get_executor(), process_client->config(), std::move(options), std::move(events)));
}

}  // namespace localdb
