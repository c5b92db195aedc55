// The built gateway with its store behind Redis Sentinel: it finds the primary through the
// sentinels, serves through an ordered failover and through the death of the primary, and
// saves go to the new primary once the sentinels have switched. Start-up fails with status
// 2 when the sentinels cannot name the primary.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/integration/store_fixture.h"
#include "tests/support/polling.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/sentinel_group.h"

namespace handler_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Process;
using testing_support::RecordedRequest;
using testing_support::SentinelGroup;

const std::string kPassThrough = "/v1.0/device/d1/statistics";
const std::string kPassThroughBody = R"({"served":true})";

class SentinelTest : public ::testing::Test {
 protected:
  SentinelTest()
      // REDIS_HOST names nothing: with sentinels it is not used.
      : gateway_("127.0.0.1:1", upstream_.base_url(),
                 {{"REDIS_SENTINELS", group_.sentinels()},
                  {"REDIS_MASTER_NAME", SentinelGroup::kMasterName}}) {
    upstream_.respond([](const RecordedRequest& r) {
      if (r.method == "PUT") {
        std::string domain = r.target.substr(r.target.rfind('/') + 1);
        return CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":")" + domain + "\"}"};
      }
      return CannedResponse{200, {{"Content-Type", kJson}}, kPassThroughBody};
    });
  }

  bool serves() const {
    try {
      auto r = gateway_.request("GET", kPassThrough, {{"Authorization", "Bearer " + kKey}});
      return r.status == 200 && r.body == kPassThroughBody;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Saves the website `domain`; true when the gateway says it did.
  bool save(const std::string& domain) const {
    try {
      auto r = gateway_.request("PUT", "/v1.0/website/" + domain,
                                {{"Authorization", "Bearer " + kKey}, {"Content-Type", kJson}},
                                R"({"domain":")" + domain + "\"}");
      return r.status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  // After a switch of primary: the gateway serves again, and a save it acknowledges is
  // on the new primary, queued there too.
  void expect_served_from_new_primary(const std::string& tag) {
    // The subscription brings the news; no failed command needed.
    EXPECT_TRUE(gateway_.wait_for_log(
        "Redis primary \"" + std::string(SentinelGroup::kMasterName) +
            "\" moved to 127.0.0.1:" + std::to_string(group_.primary_port()) + "\n",
        20s))
        << gateway_.log();
    EXPECT_TRUE(eventually([&] { return serves(); }, 40s)) << gateway_.log();
    int attempt = 0;
    std::string saved;
    EXPECT_TRUE(eventually(
        [&] {
          std::string domain = tag + std::to_string(attempt++) + ".com";
          if (!save(domain)) return false;
          saved = domain;
          return true;
        },
        40s))
        << gateway_.log();
    ASSERT_FALSE(saved.empty());
    testing_support::RedisServer& primary = group_.primary();
    EXPECT_NE(primary.run({"GET", "ic:domain:" + saved}), "(nil)");
    auto queue = primary.command({"LRANGE", "website_queue", "0", "0"});
    ASSERT_EQ(queue.elements.size(), 1u);
    EXPECT_EQ(queue.elements[0].str, saved);
  }

  SentinelGroup group_;
  FakeUpstream upstream_;
  Gateway gateway_;
};

TEST_F(SentinelTest, ServesAndSavesThroughThePrimaryTheSentinelsName) {
  group_.primary().run({"HSET", "settings", "api-key", kKey});
  EXPECT_TRUE(serves()) << gateway_.log();
  ASSERT_TRUE(save("w.com")) << gateway_.log();
  EXPECT_NE(group_.primary().run({"GET", "ic:domain:w.com"}), "(nil)");
  EXPECT_EQ(group_.primary().run({"LINDEX", "website_queue", "0"}), "w.com");
  // The replica cannot take writes: nothing was sent to it but replication.
  EXPECT_EQ(group_.replica().run({"ROLE"}).rfind("slave", 0), 0u);
}

TEST_F(SentinelTest, OrderedFailoverMovesServiceAndSavesToTheNewPrimary) {
  group_.primary().run({"HSET", "settings", "api-key", kKey});
  ASSERT_TRUE(eventually(
      [&] {
        return group_.replica().run({"HGET", "settings", "api-key"}) == kKey;
      },
      10s));
  ASSERT_TRUE(save("before.com")) << gateway_.log();
  const int old_port = group_.primary_port();
  group_.failover();
  ASSERT_TRUE(group_.wait_for_switch(old_port)) << "the sentinels did not fail over";
  EXPECT_NE(group_.primary_port(), old_port);
  expect_served_from_new_primary("after-ordered-");
}

TEST_F(SentinelTest, KilledPrimaryIsReplacedAndServiceResumes) {
  group_.primary().run({"HSET", "settings", "api-key", kKey});
  ASSERT_TRUE(eventually(
      [&] {
        return group_.replica().run({"HGET", "settings", "api-key"}) == kKey;
      },
      10s));
  ASSERT_TRUE(serves()) << gateway_.log();
  const int old_port = group_.primary_port();
  group_.primary().stop();
  ASSERT_TRUE(group_.wait_for_switch(old_port, 40s)) << "the sentinels did not fail over";
  expect_served_from_new_primary("after-kill-");
}

// Start-up with sentinels that cannot name the primary: the store's fatal error (status 2)
// names the master and the sentinels asked.
TEST_F(SentinelTest, UnknownMasterNameEndsStartUpWithStatus2) {
  Process p(testing_support::gateway_binary(), {},
            {{"REDIS_HOST", std::nullopt},
             {"REDIS_SENTINELS", group_.sentinels()},
             {"REDIS_MASTER_NAME", "no-such-master"},
             {"VANTORIX_URL", upstream_.base_url()},
             {"ZENFA_LISTEN", "127.0.0.1:" + std::to_string(testing_support::free_port())}});
  auto status = p.wait(60s);
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_EQ(*status, 2) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("failed to connect to Redis: "), std::string::npos) << out;
  EXPECT_NE(out.find("\"no-such-master\""), std::string::npos) << out;
  for (int port : group_.sentinel_ports()) {
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("running at"), std::string::npos) << out;
}

}  // namespace
}  // namespace handler_tests
