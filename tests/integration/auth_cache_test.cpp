// The access key held in memory (ZENFA_AUTH_CACHE=on), through the built gateway against a
// real redis-server: a held key costs no store command, a new key works on its first
// request, an old, deleted or flushed key is refused once the store's invalidation has come,
// and the store's death, restart or failover leaves nothing held that it no longer says.
// Off (the default), each request reads the key from the store, as ever.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/store_fixture.h"
#include "tests/support/polling.h"
#include "tests/support/ports.h"
#include "tests/support/sentinel_group.h"

namespace handler_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::free_port;
using testing_support::SentinelGroup;
using testing_support::series;

const std::string kPassThrough = "/v1.0/device/d1/statistics";
const std::string kPassThroughBody = R"({"served":true})";
const std::string kRefused = "Authorization token has a wrong scope\n";
const std::string kCacheOn = "Access key cache on";
const std::string kCacheOff = "Access key cache off";

// Calls of a store command since the server started.
int64_t calls(const RedisServer& redis, const std::string& command) {
  std::string info = redis.run({"INFO", "commandstats"});
  std::string tag = "cmdstat_" + command + ":calls=";
  size_t at = info.find(tag);
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The gateway with an admin listener, before a fake upstream that answers every
// pass-through read. One serving thread: the thread that read a key holds it, so the next
// request with that key is answered from memory.
class CacheGateway {
 public:
  CacheGateway(const std::string& redis_address, Gateway::Env env) {
    upstream_.respond([](const testing_support::RecordedRequest&) {
      return CannedResponse{200, {{"Content-Type", kJson}}, kPassThroughBody};
    });
    env.emplace("ZENFA_THREADS", "1");
    env.emplace("ZENFA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port_));
    gateway_ = std::make_unique<Gateway>(redis_address, upstream_.base_url(), std::move(env));
  }

  // 200 for a request let through, 403 for one refused, 0 for anything else.
  unsigned status(const std::string& token) const {
    auto r = gateway_->request("GET", kPassThrough, {{"Authorization", "Bearer " + token}});
    if (r.status == 200 && r.body == kPassThroughBody) return 200;
    if (r.status == 403 && r.body == kRefused) return 403;
    return 0;
  }
  std::string scrape() const {
    return testing_support::http_request(admin_port_, "GET", "/metrics").body;
  }
  double metric(const std::string& name) const { return series(scrape(), name).value_or(-1); }
  // Waits until the log holds `text` `n` times.
  bool logged(const std::string& text, std::size_t n, std::chrono::milliseconds limit) const {
    return eventually([&] { return occurrences(gateway_->log(), text) >= n; }, limit);
  }
  Gateway& gateway() { return *gateway_; }
  std::string log() const { return gateway_->log(); }

 private:
  int admin_port_ = free_port();
  FakeUpstream upstream_;
  std::unique_ptr<Gateway> gateway_;
};

class AuthCacheOn : public ::testing::Test {
 protected:
  AuthCacheOn() {
    redis_.run({"HSET", "settings", "api-key", kKey});
    gateway_ =
        std::make_unique<CacheGateway>(redis_.address(), Gateway::Env{{"ZENFA_AUTH_CACHE", "on"}});
    // Until the tracking is up nothing is held, and every request reads the store.
    EXPECT_TRUE(gateway_->logged(kCacheOn, 1, 10s)) << gateway_->log();
  }

  unsigned status(const std::string& token) const { return gateway_->status(token); }
  // Whether `token` comes to be answered from memory (with no HGET) within a few seconds:
  // the invalidation of the write that set it may come after the first read, and drop it.
  bool held(const std::string& token) const {
    return eventually(
        [&] {
          if (status(token) != 200) return false;
          const int64_t hgets = calls(redis_, "hget");
          return status(token) == 200 && calls(redis_, "hget") == hgets;
        },
        5s);
  }
  // Whether `token` is refused within a few seconds (the invalidation is on its way) and
  // then stays refused.
  bool refused_from_now_on(const std::string& token) const {
    if (!eventually([&] { return status(token) == 403; }, 5s)) return false;
    return status(token) == 403 && status(token) == 403;
  }

  RedisServer redis_;
  std::unique_ptr<CacheGateway> gateway_;
};

TEST_F(AuthCacheOn, AHeldKeyCostsNoStoreCommandAndAnyOtherTokenIsReadFromTheStore) {
  ASSERT_TRUE(held(kKey));
  const int64_t hgets = calls(redis_, "hget");
  const double hits = gateway_->metric("zenfa_auth_cache_hits_total");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(status(kKey), 200u);
  EXPECT_EQ(calls(redis_, "hget") - hgets, 0);
  EXPECT_EQ(gateway_->metric("zenfa_auth_cache_hits_total") - hits, 20);

  const double misses = gateway_->metric("zenfa_auth_cache_misses_total");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status("not-" + kKey), 403u);
  EXPECT_EQ(calls(redis_, "hget") - hgets, 5);
  EXPECT_EQ(gateway_->metric("zenfa_auth_cache_misses_total") - misses, 5);
  EXPECT_EQ(status(kKey), 200u);  // still held: a wrong token changes nothing
  EXPECT_EQ(calls(redis_, "hget") - hgets, 5);
}

// Each round holds the old key first (or nearly always: its own invalidation may come
// late). Even rounds then ask with the new key at once: it
// must not be refused because the old one is held. Odd rounds ask with the old key first:
// it must be refused once the invalidation has come, though it was held.
TEST_F(AuthCacheOn, RotatedKeysWorkAtOnceAndOldOnesEndWithTheirInvalidation) {
  const double hits = gateway_->metric("zenfa_auth_cache_hits_total");
  std::string old_key = kKey;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(status(old_key), 200u);
    ASSERT_EQ(status(old_key), 200u);  // from memory
    const std::string key = "rotated-" + std::to_string(round) + "-" + kKey;
    redis_.run({"HSET", "settings", "api-key", key});
    if (round % 2 == 0) {
      ASSERT_EQ(status(key), 200u) << "a new key refused on its first request";
      ASSERT_TRUE(refused_from_now_on(old_key));
    } else {
      ASSERT_TRUE(refused_from_now_on(old_key)) << "a held old key outlived its invalidation";
      ASSERT_EQ(status(key), 200u);
    }
    old_key = key;
  }
  EXPECT_GE(gateway_->metric("zenfa_auth_cache_hits_total") - hits, 50);
  EXPECT_GE(gateway_->metric("zenfa_auth_cache_flushes_total{reason=\"invalidation\"}"), 100);
}

TEST_F(AuthCacheOn, ADeletedEmptiedOrFlushedKeyIsRefused) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"field deleted", {"HDEL", "settings", "api-key"}},
      {"hash deleted", {"DEL", "settings"}},
      {"value emptied", {"HSET", "settings", "api-key", ""}},
      {"every database flushed", {"FLUSHALL"}},
      {"the database flushed", {"FLUSHDB"}},
  };
  for (const auto& [name, removal] : cases) {
    SCOPED_TRACE(name);
    redis_.run({"HSET", "settings", "api-key", kKey});
    ASSERT_TRUE(held(kKey));
    redis_.run(removal);
    EXPECT_TRUE(refused_from_now_on(kKey));
  }
}

TEST_F(AuthCacheOn, NothingHeldOutlivesTheStoreAndANewStoreIsFollowed) {
  ASSERT_TRUE(held(kKey));
  redis_.stop();
  ASSERT_TRUE(gateway_->logged(kCacheOff, 1, 10s)) << gateway_->log();
  // The held key is not taken from memory any more: the request waits for the store, which
  // comes back empty but for a new key.
  auto asked = std::async(std::launch::async, [&] { return status(kKey); });
  ASSERT_EQ(asked.wait_for(500ms), std::future_status::timeout) << "answered without the store";
  redis_.start();
  const std::string key = "after-restart-" + kKey;
  ASSERT_TRUE(eventually([&] {
    try {
      return redis_.run({"HSET", "settings", "api-key", key}) == "1";
    } catch (const std::exception&) {
      return false;
    }
  }));
  EXPECT_EQ(asked.get(), 403u);
  EXPECT_EQ(status(key), 200u);
  EXPECT_EQ(status(kKey), 403u);

  // The tracking is back on the new server: the new key is held, and its change is told.
  ASSERT_TRUE(gateway_->logged(kCacheOn, 2, 20s)) << gateway_->log();
  EXPECT_TRUE(held(key));
  redis_.run({"HDEL", "settings", "api-key"});
  EXPECT_TRUE(refused_from_now_on(key));
  EXPECT_GE(gateway_->metric("zenfa_auth_cache_flushes_total{reason=\"tracking_lost\"}"), 1);
  EXPECT_TRUE(gateway_->gateway().process().running());
}

// Off, unset or empty: one HGET per request as ever, no tracking and no cache metrics.
TEST(AuthCacheOff, EachRequestReadsTheKeyFromTheStore) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"unset", std::nullopt}, {"empty", ""}, {"off", "off"}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    RedisServer redis;
    redis.run({"HSET", "settings", "api-key", kKey});
    CacheGateway gateway(redis.address(), {{"ZENFA_AUTH_CACHE", value}});
    ASSERT_EQ(gateway.status(kKey), 200u);
    const int64_t hgets = calls(redis, "hget");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(gateway.status(kKey), 200u);
    EXPECT_EQ(gateway.status("not-" + kKey), 403u);
    EXPECT_EQ(calls(redis, "hget") - hgets, 11);
    EXPECT_EQ(calls(redis, "client|tracking"), 0);
    EXPECT_EQ(calls(redis, "subscribe"), 0);
    EXPECT_EQ(gateway.scrape().find("zenfa_auth_cache"), std::string::npos);
    EXPECT_EQ(gateway.log().find("Access key cache"), std::string::npos);
  }
}

// With the store behind Redis Sentinel, a failover leaves nothing held from the old
// primary: a key set on the new one is accepted, and the old key refused.
TEST(AuthCacheFailover, TheNewPrimarysKeyIsFollowed) {
  SentinelGroup group;
  group.primary().run({"HSET", "settings", "api-key", kKey});
  ASSERT_TRUE(eventually(
      [&] {
        return group.replica().run({"HGET", "settings", "api-key"}) == kKey;
      },
      10s));
  CacheGateway gateway("127.0.0.1:1", {{"ZENFA_AUTH_CACHE", "on"},
                                       {"REDIS_SENTINELS", group.sentinels()},
                                       {"REDIS_MASTER_NAME", SentinelGroup::kMasterName}});
  ASSERT_TRUE(gateway.logged(kCacheOn, 1, 20s)) << gateway.log();
  ASSERT_EQ(gateway.status(kKey), 200u);
  const double hits = gateway.metric("zenfa_auth_cache_hits_total");
  ASSERT_EQ(gateway.status(kKey), 200u);
  ASSERT_EQ(gateway.metric("zenfa_auth_cache_hits_total"), hits + 1) << "the key was not held";

  const int old_port = group.primary_port();
  group.failover();
  ASSERT_TRUE(group.wait_for_switch(old_port)) << "the sentinels did not fail over";
  const std::string key = "after-failover-" + kKey;
  group.primary().run({"HSET", "settings", "api-key", key});
  EXPECT_TRUE(eventually([&] { return gateway.status(key) == 200; }, 20s)) << gateway.log();
  EXPECT_TRUE(eventually([&] { return gateway.status(kKey) == 403; }, 20s)) << gateway.log();
  EXPECT_EQ(gateway.status(kKey), 403u);
  // Held again, from the new primary, which tells of its changes.
  ASSERT_TRUE(eventually(
      [&] {
        const double before = gateway.metric("zenfa_auth_cache_hits_total");
        return gateway.status(key) == 200 && gateway.metric("zenfa_auth_cache_hits_total") > before;
      },
      20s))
      << gateway.log();
  group.primary().run({"HSET", "settings", "api-key", kKey});
  EXPECT_TRUE(eventually([&] { return gateway.status(key) == 403; }, 5s)) << gateway.log();
  EXPECT_EQ(gateway.status(kKey), 200u);
}

}  // namespace
}  // namespace handler_tests
