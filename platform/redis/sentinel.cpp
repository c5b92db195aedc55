/*
 * Two coroutine paths feed one remembered address. connect() dials that address unless it is
 * suspected, otherwise goes round the sentinels with ask() and open_primary(), and records the
 * confirmed one through learn(); the loop started by follow() holds a subscription and passes
 * announced moves to learn() as well. address_ and suspected_ are guarded by mutex_, and the epoch
 * listener is called only after that lock is released. suspect() and a changed address raise the
 * epoch, while reask() just sets suspected_.
 */
#include "platform/redis/sentinel.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <random>
#include <variant>
#include <vector>

#include "platform/redis/backoff.h"
#include "platform/redis/command.h"
#include "platform/redis/errc.h"
#include "platform/redis/reply.h"

namespace platform::redis {
namespace asio = boost::asio;
namespace {

// Makes a wait return its error code as a tuple instead of throwing, so a cancelled timer is
// handled where it is awaited.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSwitchChannel = "+switch-master";

// Runs `op` for at most `limit`: a sentinel or primary that accepts and then stalls must
// not hold the search, which goes on to the next.
asio::awaitable<Error> bounded(asio::awaitable<Error> op, std::chrono::milliseconds limit,
                               const std::string& address) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other, and the wait lasts until both have ended, so `op`
  // no longer touches its caller's locals once this returns. Index 0 is `op`, index 1 the timer.
  auto done = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (done.index() == 1) {
    auto [ec] = std::get<1>(done);
    // A wait that ends with an error did not run out but was cancelled; operation_aborted makes
    // connect() stop rather than try the next sentinel.
    if (ec) co_return Error(asio::error::operation_aborted);
    co_return Error(asio::error::timed_out, "dial " + address + ": i/o timeout");
  }
  co_return std::get<0>(done);
}

std::string join_address(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// No server answered as the primary, or not yet: a failover may be under way, so the
// client retries (it is not one of our own codes, which it never retries).
error_code try_again() {
  return make_error_code(boost::system::errc::resource_unavailable_try_again);
}

}  // namespace

Locator::Locator(const Config& config)
    : sentinels_(config.sentinels),
      dial_timeout_(config.dial_timeout),
      read_timeout_(config.read_timeout),
      write_timeout_(config.write_timeout),
      min_backoff_(config.min_backoff),
      max_backoff_(config.max_backoff),
      plain_(asio::ssl::context::tls_client) {}

std::string Locator::primary() const {
  std::lock_guard lock(mutex_);
  return address_;
}

void Locator::suspect() {
  {
    std::lock_guard lock(mutex_);
    suspected_ = true;
  }
  // The flag is set before the epoch rises, so whoever sees the new epoch and reconnects does not
  // dial the old address on trust. Each call raises the epoch, even when the address was suspected
  // already.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  epoch_changed();
}

void Locator::on_epoch_change(std::function<void()> told) {
  // Held by shared pointer so that epoch_changed() can copy it under the lock and call it outside:
  // a listener replaced during its own call stays alive until that call returns.
  auto shared = std::make_shared<const std::function<void()>>(std::move(told));
  std::lock_guard lock(mutex_);
  on_epoch_change_ = std::move(shared);
}

// Called without mutex_ held: the listener may take locks of its own.
void Locator::epoch_changed() {
  std::shared_ptr<const std::function<void()>> told;
  {
    std::lock_guard lock(mutex_);
    told = on_epoch_change_;
  }
  if (told && *told) (*told)();
}

void Locator::reask() {
  std::lock_guard lock(mutex_);
  suspected_ = true;
}

void Locator::learn(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    suspected_ = false;
    // The same address clears the suspicion but leaves the epoch alone. If suspect() moved it from
    // 3 to 4, a sentinel naming the old address keeps it at 4, and a new address makes it 5.
    if (address_ == address) return;
    address_ = address;
    epoch_.fetch_add(1, std::memory_order_acq_rel);
  }
  epoch_changed();
}

Config Locator::sentinel_config(const std::string& address) const {
  // Starts from a default Config, so a sentinel gets its own login and the shared time-outs, not
  // the primary's credentials.
  Config c;
  c.address = address;
  c.user = sentinels_.user;
  c.password = sentinels_.password;
  c.dial_timeout = dial_timeout_;
  c.read_timeout = read_timeout_;
  c.write_timeout = write_timeout_;
  return c;
}

Result<std::optional<std::string>> Locator::master_address(const Reply& reply) {
  // Nil is a successful result holding nothing, which lets connect() tell a sentinel that does not
  // know the name from one that failed.
  if (reply.is(Reply::Type::nil)) return std::optional<std::string>();
  if (reply.is(Reply::Type::error)) return Error(errc::server_error, reply.str);
  if (!reply.is(Reply::Type::array) || reply.elements.size() != 2 ||
      !reply.elements[0].is(Reply::Type::bulk) || !reply.elements[1].is(Reply::Type::bulk)) {
    return Error(errc::unexpected_reply);
  }
  return std::optional<std::string>(join_address(reply.elements[0].str, reply.elements[1].str));
}

bool Locator::is_master(const Reply& reply) {
  return reply.is(Reply::Type::array) && !reply.elements.empty() &&
         (reply.elements[0].is(Reply::Type::bulk) || reply.elements[0].is(Reply::Type::simple)) &&
         reply.elements[0].str == "master";
}

asio::awaitable<Result<std::optional<std::string>>> Locator::ask(asio::any_io_executor ex,
                                                                 const std::string& sentinel) {
  Connection conn(ex, plain_, false);
  Config config = sentinel_config(sentinel);
  Reply reply;
  // The coroutine reaches the locals through the lambda's captures, so the lambda must live in
  // this frame until bounded() returns; a temporary would be gone too early.
  auto exchange = [&]() -> asio::awaitable<Error> {
    if (Error e = co_await conn.open(config)) co_return e;
    conn.request().clear();
    std::array<std::string_view, 3> args{"SENTINEL", "get-master-addr-by-name",
                                         sentinels_.master_name};
    append_command(conn.request(), args);
    co_return co_await conn.round_trip(&reply, 1);
  };
  // One limit covers the connect and the question together.
  if (Error e = co_await bounded(exchange(), dial_timeout_, sentinel)) co_return e;
  co_return master_address(reply);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Locator::open_primary(
    asio::any_io_executor ex, const std::string& address, Config primary, asio::ssl::context& tls) {
  // `primary` is this call's own copy, so the caller's settings keep their address.
  primary.address = address;
  auto conn = std::make_unique<Connection>(ex, tls, primary.tls);
  Reply reply;
  auto exchange = [&]() -> asio::awaitable<Error> {
    if (Error e = co_await conn->open(primary)) co_return e;
    conn->request().clear();
    std::array<std::string_view, 1> role{"ROLE"};
    append_command(conn->request(), role);
    co_return co_await conn->round_trip(&reply, 1);
  };
  if (Error e = co_await bounded(exchange(), dial_timeout_, address)) co_return e;
  if (reply.is(Reply::Type::error)) co_return Error(errc::server_error, reply.str);
  // A sentinel may still name a server that has been demoted, so the server's own word decides. A
  // replica gives "ROLE slave" in the message, and a reply without elements gives "?".
  if (!is_master(reply)) {
    co_return Error(try_again(),
                    "dial " + address + ": not the primary (ROLE " +
                        (reply.elements.empty() ? std::string("?") : reply.elements[0].str) + ")");
  }
  co_return conn;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Locator::connect(asio::any_io_executor ex,
                                                                      const Config& primary,
                                                                      asio::ssl::context& tls) {
  std::string known;
  {
    std::lock_guard lock(mutex_);
    // Copied out because the mutex must not be held across a co_await. When suspected, `known`
    // stays empty and the direct attempt is skipped.
    if (!suspected_) known = address_;
  }
  if (!known.empty()) {
    auto conn = co_await open_primary(ex, known, primary, tls);
    if (conn) co_return conn;
    if (conn.error() == asio::error::operation_aborted) co_return conn.error();
    suspect();
  }

  const std::size_t n = sentinels_.addresses.size();
  // With three sentinels and preferred_ at 2 the order is 2, 0, 1. The max keeps the remainder
  // from dividing by zero when the list is empty.
  const std::size_t first =
      preferred_.load(std::memory_order_relaxed) % std::max<std::size_t>(1, n);
  std::string failures;
  // Stays true only while each sentinel asked answers nil; one that fails, or names an address,
  // clears it, and `last` is returned instead.
  bool all_unknown = true;
  error_code last = try_again();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (first + i) % n;
    const std::string& sentinel = sentinels_.addresses[at];
    if (!failures.empty()) failures += "; ";
    auto named = co_await ask(ex, sentinel);
    if (!named) {
      if (named.error() == asio::error::operation_aborted) co_return named.error();
      failures += sentinel + ": " + named.error().message();
      // Only codes from outside our own category replace `last`, so the result stays retryable: a
      // time-out from one sentinel followed by an unexpected reply from the next still returns the
      // time-out.
      if (named.error().code().category() != category()) last = named.error().code();
      all_unknown = false;
      continue;
    }
    if (!*named) {
      failures += sentinel + ": unknown master";
      continue;
    }
    all_unknown = false;
    auto conn = co_await open_primary(ex, **named, primary, tls);
    if (!conn) {
      if (conn.error() == asio::error::operation_aborted) co_return conn.error();
      failures += sentinel + " named " + **named + ": " + conn.error().message();
      if (conn.error().code().category() != category()) last = conn.error().code();
      continue;
    }
    preferred_.store(at, std::memory_order_relaxed);
    // A changed address raises the epoch here, after the connection was opened, so an epoch read
    // before connect() can be out of date even for this connection.
    learn(**named);
    co_return conn;
  }
  std::string sentinels;
  for (const std::string& s : sentinels_.addresses)
    sentinels += (sentinels.empty() ? "" : ", ") + s;
  co_return Error(all_unknown ? error_code(errc::unknown_master) : last,
                  "no primary for master name \"" + sentinels_.master_name + "\" from sentinels " +
                      sentinels + ": " + failures);
}

void Locator::follow(asio::any_io_executor ex) {
  // The exchange lets one caller through even when several race. An empty list starts nothing, as
  // the loop takes remainders by its size.
  if (following_.exchange(true) || sentinels_.addresses.empty()) return;
  follow_ex_ = ex;
  // The detached loop holds a plain `this`, so the locator must outlive it.
  asio::co_spawn(ex, subscribe_loop(), asio::detached);
}

asio::awaitable<void> Locator::subscribe_loop() {
  std::minstd_rand random{std::random_device{}()};
  const std::size_t n = sentinels_.addresses.size();
  int failed = 0;  // subscriptions lost in a row, for the pause before the next
  for (std::size_t i = preferred_.load(std::memory_order_relaxed);; i = (i + 1) % n) {
    const std::string& sentinel = sentinels_.addresses[i % n];
    Connection conn(follow_ex_, plain_, false);
    Config config = sentinel_config(sentinel);
    // Announcements come seldom: a quiet subscription is no failure (listen checks it
    // with PING).
    config.read_timeout = std::chrono::milliseconds::zero();
    config.write_timeout = std::chrono::milliseconds::zero();
    Error err = co_await bounded(conn.open(config), dial_timeout_, sentinel);
    if (!err) {
      conn.request().clear();
      std::array<std::string_view, 2> args{"SUBSCRIBE", kSwitchChannel};
      append_command(conn.request(), args);
      conn.begin_exchange();
      // Only written: the confirmation is read later by listen(), and announced() drops it because
      // it does not begin with "message".
      err = co_await conn.write(conn.request());
      // Announcements missed while unsubscribed are made up for by asking again.
      if (!err) reask();
    }
    if (!err) err = co_await listen(conn, sentinel, failed);
    conn.close();
    // The count is passed before it grows, so the first loss pauses as for 0 and the next as for
    // 1, until a message read by listen() resets it.
    asio::steady_timer pause(follow_ex_,
                             retry_backoff(failed++, min_backoff_, max_backoff_, random()));
    auto [ec] = co_await pause.async_wait(use_tuple);
    // Cancellation ends the follower for good, since following_ stays true and a later follow()
    // returns at once.
    if (ec) co_return;
  }
}

asio::awaitable<Error> Locator::listen(Connection& conn, const std::string& sentinel, int& failed) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // Reader and pinger share this without a lock, so their executor must not run them in parallel.
  Clock::time_point heard = Clock::now();  // when the sentinel last sent anything
  auto reader = [&]() -> asio::awaitable<Error> {
    for (;;) {
      Reply message;
      if (Error e = co_await conn.read_reply(message)) co_return e;
      heard = Clock::now();
      failed = 0;
      announced(message);
    }
  };
  const auto interval = sentinels_.ping_interval;
  if (interval <= std::chrono::milliseconds::zero()) co_return co_await reader();

  // A sentinel whose host vanished, or that stalls, sends nothing and closes nothing: it
  // must answer a PING (["pong", ""] while subscribed), or the next sentinel is asked.
  auto pinger = [&]() -> asio::awaitable<Error> {
    std::string ping;
    std::array<std::string_view, 1> args{"PING"};
    append_command(ping, args);
    // Without a read time-out, the ping interval also serves as the limit for the answer.
    const auto answer_within =
        read_timeout_ > std::chrono::milliseconds::zero() ? read_timeout_ : interval;
    asio::steady_timer timer(follow_ex_);
    for (;;) {
      timer.expires_at(heard + interval);
      if (auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return Error(ec);
      // With an interval of 1000 ms, a message at 600 makes the wake-up at 1000 find only 400 ms
      // of quiet, and the timer is set again for 1600.
      if (Clock::now() - heard < interval) continue;  // a message came meanwhile
      const Clock::time_point asked = Clock::now();
      if (Error e = co_await conn.write(ping)) co_return e;
      timer.expires_at(asked + answer_within);
      if (auto [ec] = co_await timer.async_wait(use_tuple); ec) co_return Error(ec);
      // Anything received since the PING counts as an answer. The full wait runs even if the
      // answer is early, and the next check is then timed from that answer.
      if (heard < asked) {
        co_return Error(asio::error::timed_out, "sentinel " + sentinel +
                                                    ": no answer to PING within " +
                                                    std::to_string(answer_within.count()) + " ms");
      }
    }
  };
  auto done = co_await (reader() || pinger());
  // Both loops end only with an error, so the first to finish carries the reason for the loss.
  co_return done.index() == 0 ? std::get<0>(done) : std::get<1>(done);
}

void Locator::announced(const Reply& message) {
  // ["message", "+switch-master", "<name> <old-ip> <old-port> <new-ip> <new-port>"]
  if (!message.is(Reply::Type::array) || message.elements.size() != 3 ||
      message.elements[0].str != "message") {
    return;
  }
  std::vector<std::string_view> words;
  std::string_view text = message.elements[2].str;
  for (std::size_t at = 0; at <= text.size();) {
    // Without a further space the word runs to the end, and `at` then passes the size and stops
    // the loop. Doubled spaces yield an empty word, so the count is no longer five and the message
    // is ignored.
    std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() != 5 || words[0] != sentinels_.master_name) return;
  std::string address = join_address(words[3], words[4]);
  // Learned first, so a callback that reads primary() finds the new address. The callback runs
  // even when the address was already known.
  learn(address);
  if (on_move_) on_move_(address);
}

}  // namespace platform::redis
