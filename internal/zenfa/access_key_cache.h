// The store's access key held in memory by each serving thread while the store tells us of
// every change to it (platform/redis/tracking.h), so that a request bearing that key costs
// no store command. Only with ZENFA_AUTH_CACHE=on.
//
// The rules, which the authenticator follows:
// - A token equal to the key that this thread holds, and may vouch for now, is accepted.
// - Any other token is checked against the store, as without the cache: the key may have
//   changed a moment ago with the news not here yet, and a new key must work at once. So
//   the cache only ever accepts; it never refuses.
// - A key is vouched for only while changes are told (the tracking is up), while no change
//   was told and nothing failed since it was asked for, for less than kMaxAge since then,
//   and only when it is not empty: an absent or emptied key is never held.
//
// The generation: one atomic number, moved on by every change told, by every loss and every
// set-up of the tracking and by every failed read of the key; its low bit says whether the
// tracking is up. A thread's copy carries the generation read before its read of the key
// was sent, and counts only while that is still the generation. So a read that the store
// answered before a write, but whose reply comes after the write's invalidation was
// handled, is never held; and the request path reads one atomic, writing nothing shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/redis/tracking.h"

namespace zenfa {

class GatewayMetrics;

class AccessKeyCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Read again after this long, even though no change was told: a safety net.
  static constexpr std::chrono::seconds kMaxAge{60};
  // Where the key is stored: a field of a hash.
  static constexpr std::string_view kHash = "settings";
  static constexpr std::string_view kField = "api-key";

  // Counts hits, misses and flushes in `metrics` when it is set.
  explicit AccessKeyCache(const GatewayMetrics* metrics = nullptr);
  AccessKeyCache(const AccessKeyCache&) = delete;
  AccessKeyCache& operator=(const AccessKeyCache&) = delete;

  // On a serving thread, for its own copy.
  // The key this thread holds and may vouch for at `now`, or null; valid until this thread
  // calls fill().
  const std::string* held(Clock::time_point now) const;
  // Read before the key is asked for; handed to fill() with the answer.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The store answered `key` to a read asked at `asked` under `generation`, and a request
  // proved to know it: held from now on by this thread, unless the tracking was not up or
  // anything changed since.
  void fill(std::uint64_t generation, Clock::time_point asked, std::string_view key);
  // A read of the key failed: what is held may be stale (the store is failing over, say).
  void store_failed();

  // The tracking's events, told on its thread.
  platform::redis::TrackingEvents tracking_events();
  void established();
  void lost(const platform::Error& why);
  void invalidated(const platform::redis::Invalidation& told);

 private:
  // Moves the generation on, keeping the tracking's state; counts a flush of a held key.
  void flush(std::string_view reason);

  const std::uint64_t id_;  // tells this cache's copies apart from another's on a thread
  const GatewayMetrics* metrics_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace zenfa
