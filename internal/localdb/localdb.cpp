#include "internal/localdb/localdb.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/common/env.h"
#include "platform/log/log.h"

namespace localdb {
namespace asio = boost::asio;
using platform::Error;
using platform::redis::Client;
using platform::redis::Config;

namespace {

constexpr std::string_view DefaultHost = "localhost:6379";

// Decimal with an optional sign, with the texts of Go's strconv.ParseInt, which other
// tools in the deployment print for the same mistake.
platform::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return Error(make_error_code(boost::system::errc::invalid_argument),
                 fmt::format("strconv.ParseInt: parsing {}: {}", Quote(s), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size()) return fail("invalid syntax");
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

asio::any_io_executor& ChosenExecutor() {
  static asio::any_io_executor ex;
  return ex;
}

std::atomic<bool> ready{false};
std::once_flag once;
Client* shared = nullptr;
// This thread's own client (BindThread), else the shared one serves it.
thread_local Client* mine = nullptr;
// Every client BindThread made, never destroyed (their contexts may go first) and kept
// reachable from here after their threads end.
std::mutex bound_mutex;
std::vector<Client*>* bound = new std::vector<Client*>;

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Bytes from 0x80 pass through: UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

asio::io_context& IoContext() {
  static asio::io_context io;
  return io;
}

void SetExecutor(asio::any_io_executor ex) { ChosenExecutor() = std::move(ex); }

platform::Result<Config> ConfigFromEnv() {
  Config config;
  std::string host = common::get_env("REDIS_HOST");
  config.address = host.empty() ? std::string(DefaultHost) : host;
  config.tls = common::get_env("REDIS_SSL") == "yes";
  if (std::string db = common::get_env("REDIS_DATABASE"); !db.empty()) {
    auto n = ParseInt(db);
    if (!n) {
      return Error(n.error().code(), fmt::format("invalid REDIS_DATABASE value {}: {}", Quote(db),
                                                 n.error().message()));
    }
    config.database = *n;
  }
  config.user = common::get_env("REDIS_USER");
  config.password = common::get_env("REDIS_PASSWORD");
  return config;
}

platform::Result<std::unique_ptr<Client>> initLocalDB(asio::any_io_executor ex, Deadline deadline) {
  auto config = ConfigFromEnv();
  if (!config) return config.error();

  // The check runs here, on this thread, with a client of its own: the shared one stays
  // bound to `ex`, whose threads may not run yet.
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

namespace {

Client& Shared(Deadline deadline) {
  if (ready.load(std::memory_order_acquire)) return *shared;
  std::call_once(once, [deadline] {
    std::string failure;
    try {
      asio::any_io_executor ex = ChosenExecutor();
      if (!ex) ex = IoContext().get_executor();
      auto client = initLocalDB(std::move(ex), deadline);
      if (client) {
        shared = client->release();  // lives as long as the process
        ready.store(true, std::memory_order_release);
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
  return *shared;
}

}  // namespace

Client& DBWithContext(Deadline deadline) { return mine ? *mine : Shared(deadline); }

Client& DB() { return DBWithContext(NoDeadline); }

void BindThread(asio::any_io_executor ex, unsigned threads) {
  Config config = Shared(NoDeadline).config();
  // The process keeps the connection bound it had with one client.
  threads = std::max(1u, threads);
  config.pool_size = std::max<std::size_t>(1, (config.pool_size + threads - 1) / threads);
  mine = new Client(std::move(ex), std::move(config));
  std::lock_guard lock(bound_mutex);
  bound->push_back(mine);
}

}  // namespace localdb
