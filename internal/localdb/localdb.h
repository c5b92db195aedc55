// The client of the Redis store (a remote server, despite the module's name): its settings
// from the REDIS_* variables, the start-up check, and one client per I/O thread.
//
// The first call of DB() or DBWithContext() reads the settings and checks the store with a
// PING; if that fails, the error is logged and the process exits with status 2. Later calls
// are a flag test and a read.
//
// Each I/O thread calls bind_thread() when it starts: DB() on that thread then returns a
// client of its own whose connections live on the thread's context, so a command never
// wakes or waits for another thread. On any other thread DB() returns the process client,
// whose connections live on a context that a thread of this module runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/redis/client.h"
#include "platform/redis/tracking.h"

namespace localdb {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NoDeadline = Deadline::max();

// The store settings from REDIS_HOST, REDIS_SSL, REDIS_DATABASE, REDIS_USER and
// REDIS_PASSWORD; an unparsable REDIS_DATABASE is an error. With REDIS_SENTINELS (a comma-
// separated list of sentinels, which then replace REDIS_HOST), REDIS_MASTER_NAME (required)
// and the optional REDIS_SENTINEL_USER and REDIS_SENTINEL_PASSWORD, the primary is found
// and followed through Redis Sentinel by one locator shared by all the process's clients.
platform::Result<platform::redis::Config> config_from_env();

// Reads the settings, checks the store with one PING (with the client's retries, until
// `deadline`), then returns a client on `ex`. Errors: the REDIS_DATABASE text, or
// "failed to connect to Redis: " and the client's error. Blocks the calling thread for the
// check, which runs on a private context.
platform::Result<std::unique_ptr<platform::redis::Client>> initLocalDB(
    boost::asio::any_io_executor ex, Deadline deadline = NoDeadline);

// The calling thread's client, once the store was checked. `deadline` bounds only the
// check of the process's first call; later calls do not use it.
platform::redis::Client& DBWithContext(Deadline deadline);
platform::redis::Client& DB();

// From now on, DB() on the calling thread returns a client on `ex` (which only this thread
// runs) with the checked settings and ten connections at most, the share of one of
// `threads` serving threads in a pool of ten per serving thread. The store is
// checked first if it was not yet (with the exit status above). The client lives as long
// as the process and tells `observer` (when set) of its commands.
void bind_thread(boost::asio::any_io_executor ex, unsigned threads,
                 platform::redis::CommandObserver observer = {});

// Follows the changes of the keys under `prefixes` (platform/redis/tracking.h) for as long as
// the process runs, with the checked settings, on the thread of the process client: not a
// serving thread, so a change is told at once however busy those are (and the sentinels'
// news come on that thread too). `events` are told there. The store is checked first if it
// was not yet (with the exit status above). Once: a later call does nothing.
void track(std::vector<std::string> prefixes, platform::redis::TrackingEvents events);

}  // namespace localdb
