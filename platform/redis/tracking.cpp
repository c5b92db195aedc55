#include "platform/redis/tracking.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <string_view>
#include <variant>

#include "platform/redis/backoff.h"
#include "platform/redis/command.h"
#include "platform/redis/errc.h"
#include "platform/redis/sentinel.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kChannel = "__redis__:invalidate";

Config one_connection(Config config) {
  config.pool_size = 1;
  config.observer = {};
  return config;
}

Error primary_moved() { return Error(errc::not_connected, "the primary changed"); }

}  // namespace

Tracker::Tracker(asio::any_io_executor ex, const Config& config, TrackingOptions options,
                 TrackingEvents events)
    : ex_(ex),
      pool_(ex, one_connection(config)),
      options_(std::move(options)),
      events_(std::move(events)),
      answer_within_(config.read_timeout > std::chrono::milliseconds::zero()
                         ? config.read_timeout
                         : options_.ping_interval) {}

std::shared_ptr<Tracker> Tracker::start(asio::any_io_executor ex, const Config& config,
                                        TrackingOptions options, TrackingEvents events) {
  std::shared_ptr<Tracker> tracker(new Tracker(ex, config, std::move(options), std::move(events)));
  if (const auto& locator = tracker->pool_.config().locator) {
    // The locator is shared and may outlive the tracker's context: only a tracker still
    // alive (its context still holds it) is reached through its executor.
    locator->on_epoch_change([weak = std::weak_ptr<Tracker>(tracker)] {
      if (auto t = weak.lock()) asio::post(t->ex_, [t] { t->primary_changed(); });
    });
  }
  asio::co_spawn(ex, tracker->run(tracker), asio::detached);
  return tracker;
}

std::optional<Invalidation> Tracker::invalidation(const Reply& message) {
  if (!message.is(Reply::Type::array) || message.elements.size() < 2 ||
      message.elements[0].str != "message" || message.elements[1].str != kChannel) {
    return std::nullopt;
  }
  Invalidation told;
  if (message.elements.size() != 3) {  // on the channel, but not naming what changed
    told.all = true;
    return told;
  }
  const Reply& keys = message.elements[2];
  // A nil is a flush; any other shape is not known to name every key that changed.
  told.all = !keys.is(Reply::Type::array);
  for (const Reply& key : keys.elements) {
    if (!key.is(Reply::Type::bulk)) told.all = true;
    told.keys.push_back(key.str);
  }
  return told;
}

void Tracker::primary_changed() {
  if (conn_ && !pool_.current(*conn_)) conn_->close();  // the listen ends, and the session
}

asio::awaitable<void> Tracker::run(std::shared_ptr<Tracker> self) {
  std::minstd_rand random{std::random_device{}()};
  const Config& config = pool_.config();
  int failed = 0;  // attempts failed in a row, for the pause before the next
  for (;;) {
    Error why = co_await session(failed);
    if (up_ || !told_down_) {
      up_ = false;
      told_down_ = true;
      if (events_.lost) events_.lost(why);
    }
    asio::steady_timer pause(
        ex_, retry_backoff(failed++, config.min_backoff, config.max_backoff, random()));
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<Error> Tracker::session(int& failed) {
  auto dialed = co_await pool_.dial();
  // The locator's search may move the epoch itself (the first primary it learns): such a
  // connection would be given up at once, so one more is made, to the primary now known.
  if (dialed && !pool_.current(**dialed)) dialed = co_await pool_.dial();
  if (!dialed) co_return dialed.error();
  std::unique_ptr<Connection> conn = std::move(*dialed);
  conn_ = conn.get();
  struct Forget {
    Connection*& conn;
    ~Forget() { conn = nullptr; }
  } forget{conn_};
  if (Error e = co_await subscribe(*conn)) co_return e;
  if (!pool_.current(*conn)) co_return primary_moved();
  up_ = true;
  told_down_ = false;
  failed = 0;
  if (events_.established) events_.established();
  Error e = co_await listen(*conn);
  if (!pool_.current(*conn)) co_return primary_moved();
  co_return e;
}

// Round trips within the connection's read time-out, like any command's.
asio::awaitable<Error> Tracker::subscribe(Connection& conn) {
  conn.request().clear();
  std::array<std::string_view, 2> client_id{"CLIENT", "ID"};
  append_command(conn.request(), client_id);
  Reply id;
  if (Error e = co_await conn.round_trip(&id, 1)) co_return e;
  if (id.is(Reply::Type::error)) co_return Error(errc::server_error, id.str);
  if (!id.is(Reply::Type::integer)) co_return Error(errc::unexpected_reply);

  const std::string self = std::to_string(id.integer);
  std::vector<std::string_view> tracking{"CLIENT", "TRACKING", "on", "REDIRECT", self, "BCAST"};
  for (const std::string& prefix : options_.prefixes) {
    tracking.push_back("PREFIX");
    tracking.push_back(prefix);
  }
  conn.request().clear();
  append_command(conn.request(), tracking);
  std::array<std::string_view, 2> subscribe{"SUBSCRIBE", kChannel};
  append_command(conn.request(), subscribe);
  std::array<Reply, 2> replies;
  if (Error e = co_await conn.round_trip(replies.data(), replies.size())) co_return e;
  for (const Reply& reply : replies) {
    if (reply.is(Reply::Type::error)) co_return Error(errc::server_error, reply.str);
  }
  const Reply& confirmed = replies[1];
  if (!confirmed.is(Reply::Type::array) || confirmed.elements.size() != 3 ||
      confirmed.elements[0].str != "subscribe") {
    co_return Error(errc::unexpected_reply);
  }
  co_return Error{};
}

asio::awaitable<Error> Tracker::listen(Connection& conn) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  Clock::time_point heard = Clock::now();  // when the server last sent anything
  auto reader = [&]() -> asio::awaitable<Error> {
    for (;;) {
      Reply message;
      if (Error e = co_await conn.read_reply(message)) co_return e;
      heard = Clock::now();
      if (auto told = invalidation(message); told && events_.invalidated) {
        events_.invalidated(*told);
      }
    }
  };
  const auto interval = options_.ping_interval;
  if (interval <= std::chrono::milliseconds::zero()) co_return co_await reader();

  // A server whose host vanished sends nothing and closes nothing; until that is noticed,
  // changes go untold. It must answer a PING, or the connection is given up.
  auto pinger = [&]() -> asio::awaitable<Error> {
    std::string ping;
    std::array<std::string_view, 1> args{"PING"};
    append_command(ping, args);
    asio::steady_timer timer(ex_);
    for (;;) {
      timer.expires_at(heard + interval);
      if (auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return Error(ec);
      if (Clock::now() - heard < interval) continue;  // a message came meanwhile
      const Clock::time_point asked = Clock::now();
      if (Error e = co_await conn.write(ping)) co_return e;
      timer.expires_at(asked + answer_within_);
      if (auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return Error(ec);
      if (heard < asked) {
        co_return Error(asio::error::timed_out, "no answer to PING within " +
                                                    std::to_string(answer_within_.count()) + " ms");
      }
    }
  };
  auto done = co_await (reader() || pinger());
  co_return done.index() == 0 ? std::get<0>(done) : std::get<1>(done);
}

}  // namespace platform::redis
