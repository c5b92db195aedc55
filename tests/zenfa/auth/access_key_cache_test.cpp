// The access key cache's rules on their own, with the time given: what it vouches for after
// each of the tracking's events, a failed read, the age bound, and a read whose reply comes
// after an invalidation that followed it.
#include "internal/zenfa/access_key_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zenfa {
namespace {

using namespace std::chrono_literals;
using Clock = AccessKeyCache::Clock;
using platform::redis::Invalidation;

const std::string kKey = "k3y";
const Clock::time_point t0 = Clock::time_point() + 1000h;

// A read of the key as the authenticator makes it: the generation before, the fill after.
void read(AccessKeyCache& cache, std::string_view answer, Clock::time_point at) {
  const std::uint64_t generation = cache.generation();
  cache.fill(generation, at, answer);
}

bool holds(const AccessKeyCache& cache, Clock::time_point at) {
  const std::string* held = cache.held(at);
  return held && *held == kKey;
}

TEST(AccessKeyCache, HoldsAKeyOnlyWhileNothingSinceCanHaveChangedIt) {
  struct Case {
    std::string name;
    std::function<void(AccessKeyCache&)> after_fill;
    Clock::duration age;
    bool held;
  };
  const std::vector<Case> cases = {
      {"nothing happened", [](AccessKeyCache&) {}, 0s, true},
      {"just under the age bound", [](AccessKeyCache&) {}, AccessKeyCache::kMaxAge - 1ms, true},
      {"at the age bound", [](AccessKeyCache&) {}, AccessKeyCache::kMaxAge, false},
      {"the key's hash invalidated",
       [](AccessKeyCache& c) {
         c.invalidated({false, {"settings"}});
       },
       0s, false},
      {"it among other keys",
       [](AccessKeyCache& c) {
         c.invalidated({false, {"settings:x", "settings"}});
       },
       0s, false},
      {"everything invalidated (a flush)",
       [](AccessKeyCache& c) {
         c.invalidated({true, {}});
       },
       0s, false},
      {"another key under the prefix",
       [](AccessKeyCache& c) {
         c.invalidated({false, {"settingsx"}});
       },
       0s, true},
      {"tracking lost", [](AccessKeyCache& c) { c.lost(platform::Error()); }, 0s, false},
      {"tracking lost and set up again",
       [](AccessKeyCache& c) {
         c.lost(platform::Error());
         c.established();
       },
       0s, false},
      {"set up again without a loss told", [](AccessKeyCache& c) { c.established(); }, 0s, false},
      {"a read of the key failed", [](AccessKeyCache& c) { c.store_failed(); }, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessKeyCache cache;
    cache.established();
    read(cache, kKey, t0);
    c.after_fill(cache);
    EXPECT_EQ(holds(cache, t0 + c.age), c.held);
  }
}

TEST(AccessKeyCache, HoldsNothingUnsureOrEmpty) {
  AccessKeyCache cache;
  read(cache, kKey, t0);
  EXPECT_FALSE(cache.held(t0)) << "held before the tracking was up";
  cache.established();
  read(cache, "", t0);
  EXPECT_FALSE(cache.held(t0)) << "an emptied key held";
  cache.lost(platform::Error());
  read(cache, kKey, t0);
  EXPECT_FALSE(cache.held(t0)) << "held with the tracking lost";
  cache.established();
  read(cache, kKey, t0);
  EXPECT_TRUE(holds(cache, t0));
}

// The store answered the read before a write; the write's invalidation was handled before
// the reply came. The reply's key must not be held.
TEST(AccessKeyCache, AReadOvertakenByAnInvalidationIsNotHeld) {
  const std::vector<std::pair<std::string, std::function<void(AccessKeyCache&)>>> meanwhile = {
      {"invalidation",
       [](AccessKeyCache& c) {
         c.invalidated({false, {"settings"}});
       }},
      {"loss and set-up",
       [](AccessKeyCache& c) {
         c.lost(platform::Error());
         c.established();
       }},
      {"another thread's failed read", [](AccessKeyCache& c) { c.store_failed(); }},
  };
  for (const auto& [name, event] : meanwhile) {
    SCOPED_TRACE(name);
    AccessKeyCache cache;
    cache.established();
    const std::uint64_t asked = cache.generation();
    event(cache);
    cache.fill(asked, t0, kKey);
    EXPECT_FALSE(cache.held(t0));
    read(cache, kKey, t0);  // asked afresh: held
    EXPECT_TRUE(holds(cache, t0));
  }
}

// Each serving thread holds its own copy: a key read on one thread is not held on another,
// and one thread's copy ends with the generation on every thread.
TEST(AccessKeyCache, EachThreadHoldsItsOwnCopy) {
  AccessKeyCache cache;
  cache.established();
  read(cache, kKey, t0);
  bool held_elsewhere = true;
  std::thread([&] { held_elsewhere = cache.held(t0) != nullptr; }).join();
  EXPECT_FALSE(held_elsewhere);
  EXPECT_TRUE(holds(cache, t0));
  std::thread([&] { cache.store_failed(); }).join();
  EXPECT_FALSE(cache.held(t0));

  AccessKeyCache other;  // another cache on this thread holds nothing of the first's
  other.established();
  EXPECT_FALSE(other.held(t0));
}

}  // namespace
}  // namespace zenfa
