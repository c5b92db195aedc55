// The one store client of the process: configured from REDIS_* variables, created and
// checked with a PING on first use, never closed or replaced.
//
// Executor: the shared client's connections run on localdb::IoContext(), a process-wide
// io_context that main runs on its threads, unless main calls SetExecutor() with its own
// before the first DB() call. The start-up PING blocks the calling thread (it runs on a
// private io_context with a temporary client), so make the first call before serving.
//
// Threads that each run an io_context of their own call BindThread() when they start:
// DB() on such a thread returns a client of its own whose connections live on that
// thread's context, so a command never wakes or waits for another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/redis/client.h"

namespace localdb {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NoDeadline = Deadline::max();

boost::asio::io_context& IoContext();
// Binds the shared client to `ex` in place of IoContext(); only before the first DB().
void SetExecutor(boost::asio::any_io_executor ex);

// The store settings from REDIS_HOST, REDIS_SSL, REDIS_DATABASE, REDIS_USER and
// REDIS_PASSWORD; an unparsable REDIS_DATABASE is an error.
platform::Result<platform::redis::Config> ConfigFromEnv();

// Reads the settings, checks the store with one PING (with the client's retries, until
// `deadline`), then returns a client on `ex`. Errors: the REDIS_DATABASE text, or
// "failed to connect to Redis: " and the client's error.
platform::Result<std::unique_ptr<platform::redis::Client>> initLocalDB(
    boost::asio::any_io_executor ex, Deadline deadline = NoDeadline);

// The shared client. The first call creates it (concurrent first callers wait); if that
// fails, the error is logged and the process exits with status 2. `deadline` bounds only
// that first check; later calls are a flag test and a read.
platform::redis::Client& DBWithContext(Deadline deadline);
platform::redis::Client& DB();

// From now on, DB() on the calling thread returns a client on `ex` (which only this thread
// runs) with the shared client's settings and a 1/`threads` share of its connections. The
// shared client is created first if it is not yet (with its check and exit status); the
// check is not repeated. The client lives as long as the process.
void BindThread(boost::asio::any_io_executor ex, unsigned threads);

// Go's %q of a string: double quotes, with \" \\ and escapes for control bytes.
std::string Quote(std::string_view s);

}  // namespace localdb
