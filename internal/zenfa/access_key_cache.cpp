#include "internal/zenfa/access_key_cache.h"

#include <algorithm>

#include "internal/zenfa/metrics.h"
#include "platform/log/log.h"

namespace zenfa {
namespace {

constexpr std::uint64_t kUp = 1;  // the generation's low bit

// A serving thread's copy of the key. A copy per thread, not one shared: the request path
// writes nothing that another thread reads.
struct Copy {
  std::uint64_t owner = 0;  // the cache's id; 0: none
  std::uint64_t generation = 0;
  AccessKeyCache::Clock::time_point asked{};
  std::string key;
};
thread_local Copy copy;

std::atomic<std::uint64_t> next_id{1};

}  // namespace

AccessKeyCache::AccessKeyCache(const GatewayMetrics* metrics)
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)), metrics_(metrics) {}

const std::string* AccessKeyCache::held(Clock::time_point now) const {
  const Copy& c = copy;
  // A copy is made only under a generation with the tracking up, so an equal one is too.
  if (c.owner != id_ || c.generation != generation_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  if (now - c.asked >= kMaxAge) return nullptr;
  return &c.key;
}

void AccessKeyCache::fill(std::uint64_t generation, Clock::time_point asked, std::string_view key) {
  if (key.empty() || (generation & kUp) == 0 ||
      generation_.load(std::memory_order_acquire) != generation) {
    return;
  }
  Copy& c = copy;
  c.owner = id_;
  c.generation = generation;
  c.asked = asked;
  c.key.assign(key);
}

void AccessKeyCache::store_failed() { flush("store_error"); }

void AccessKeyCache::flush(std::string_view reason) {
  const std::uint64_t was = generation_.fetch_add(2, std::memory_order_acq_rel);
  if ((was & kUp) != 0 && metrics_) metrics_->auth_cache_flushed(reason);
}

void AccessKeyCache::established() {
  std::uint64_t g = generation_.load(std::memory_order_relaxed);
  while (!generation_.compare_exchange_weak(g, (g & kUp) != 0 ? g + 2 : g + 1,
                                            std::memory_order_acq_rel)) {
  }
  platform::log::write("Access key cache on: the store tells of each change of the key");
}

void AccessKeyCache::lost(const platform::Error& why) {
  std::uint64_t g = generation_.load(std::memory_order_relaxed);
  while (!generation_.compare_exchange_weak(g, (g & kUp) != 0 ? g + 1 : g + 2,
                                            std::memory_order_acq_rel)) {
  }
  if ((g & kUp) != 0 && metrics_) metrics_->auth_cache_flushed("tracking_lost");
  platform::log::printf("Access key cache off, the key is read on each request (tracking: {})",
                        why.message());
}

void AccessKeyCache::invalidated(const platform::redis::Invalidation& told) {
  // The tracking follows every key that starts with the hash's name.
  if (told.all || std::find(told.keys.begin(), told.keys.end(), kHash) != told.keys.end()) {
    flush("invalidation");
  }
}

platform::redis::TrackingEvents AccessKeyCache::tracking_events() {
  return {[this] { established(); }, [this](const platform::Error& why) { lost(why); },
          [this](const platform::redis::Invalidation& told) { invalidated(told); }};
}

}  // namespace zenfa
