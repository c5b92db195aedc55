/*
 * Keeps one JSON record per domain in Redis and announces each write on a queue. A save passes
 * through observed_save and save to attempt, which does one watched read, version check and write;
 * save repeats it only when another writer got in between, and observed_save then reports the end
 * to save_observer. Load reads the same key and adjusts the state it finds. Both entry points run
 * shielded from cancellation.
 */
#include "internal/quillstead/website.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/asio/uncancellable.h"
#include "platform/json/in_turns.h"
#include "platform/redis/client.h"

namespace quillstead {
namespace {

namespace asio = boost::asio;
namespace redis = platform::redis;
using platform::Error;

constexpr std::string_view kQueue = "website_queue";
constexpr int kAttempts = 10;
constexpr std::chrono::milliseconds kRetryPause{5};

// The version of a stored record, read from its "version" key alone. Text that is not a
// record (or has no readable version) counts as version 0, so the save goes through.
std::uint64_t stored_version(std::string_view text) {
  auto v = platform::json::decode_member<std::uint64_t>(text, "version");
  return v ? *v : 0;
}

// How a round ended when it returned no error; only retry makes save go round again.
enum class Attempt { written, stale, retry };

// Set before serving, read-only afterwards.
std::function<void(SaveOutcome, int)> save_observer;

// One WATCH ... EXEC round. The watch (and so the connection) ends with the body, on every
// path: the client sends UNWATCH unless EXEC already ended it.
asio::awaitable<Error> attempt(const Website& record, const std::string& key, redis::Client& client,
                               Attempt& outcome) {
  // Set first, so a round that returns an error can also leave written here: callers must test the
  // error before the outcome.
  outcome = Attempt::written;
  co_return co_await client.watch(key, [&](redis::Tx& tx) -> asio::awaitable<Error> {
    std::uint64_t stored = 0;
    auto current = co_await tx.get(key);
    if (current) {
      stored = stored_version(*current);
    } else if (current.error() != redis::errc::nil) {
      co_return current.error();
    }
    // Equal versions pass: with 7 stored, a record at 7 is written as 8, while one at 6 is stale.
    // Version 0 skips the check and is written as 1 whatever is stored.
    if (record.Version != 0 && stored > record.Version) {
      outcome = Attempt::stale;
      co_return Error{};
    }

    // The caller's record keeps its old Version, so saving the same object again at 7 finds 8
    // stored and ends as stale.
    Website copy = record;
    copy.Version = record.Version + 1;
    const std::string json = co_await platform::json::encode_in_turns(copy);
    Error e = co_await tx.exec(redis::Command{"SET", key, json},
                               redis::Command{"LPUSH", kQueue, record.Name});
    // The key changed after the watch began, so EXEC stored nothing and queued nothing.
    if (e == redis::errc::tx_failed) {
      outcome = Attempt::retry;
      co_return Error{};
    }
    co_return e;
  });
}

}  // namespace

void observe_saves(std::function<void(SaveOutcome, int)> observer) {
  save_observer = std::move(observer);
}

std::string store_key(std::string_view domain) {
  std::string key = "ic:domain:";
  key.append(domain);
  return key;
}

void fill_int_state(Website& w) {
  if (w.IntState.empty()) w.IntState = w.Status;
}

namespace {

asio::awaitable<platform::Result<Website>> load(std::string_view domain, redis::Client& client) {
  auto text = co_await client.get(store_key(domain));
  if (!text) co_return text.error();
  auto record = co_await platform::json::decode_in_turns<Website>(*text);
  if (!record) co_return record.error();
  // The decode hook has filled an empty IntState from Status by now, so a record with only a
  // paused status is changed too; Status itself stays paused.
  if (record->IntState == "paused") record->IntState = "online";
  co_return std::move(*record);
}

// Up to kAttempts rounds; `retries` tells how many came after the first.
asio::awaitable<Error> save(const Website& record, redis::Client& client, Attempt& outcome,
                            int& retries) {
  const std::string key = store_key(record.Name);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < kAttempts; ++i) {
    retries = i;
    if (i > 0) {
      pause.expires_after(kRetryPause);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error(ec);
    }
    if (Error e = co_await attempt(record, key, client, outcome)) co_return e;
    if (outcome != Attempt::retry) co_return Error{};
  }
  // Ten lost rounds, with nine pauses of 5 ms between them; retries is 9 here.
  co_return Error(redis::errc::tx_failed);
}

asio::awaitable<Error> observed_save(const Website& record, redis::Client& client) {
  Attempt outcome = Attempt::retry;
  int retries = 0;
  Error e = co_await save(record, client, outcome, retries);
  if (save_observer) {
    save_observer(e                           ? SaveOutcome::failed
                  : outcome == Attempt::stale ? SaveOutcome::stale_version
                                              : SaveOutcome::written,
                  retries);
  }
  co_return e;
}

}  // namespace

asio::awaitable<platform::Result<Website>> Load(std::string_view domain, redis::Client& client) {
  co_return co_await platform::uncancellable(load(domain, client));
}

asio::awaitable<Error> Website::Save(redis::Client& client) const {
  co_return co_await platform::uncancellable(observed_save(*this, client));
}

}  // namespace quillstead
