// Stopping the built gateway with a signal, between a real redis-server and a fake upstream
// that holds chosen replies until the test lets them go: the listener closes, idle
// connections close, requests in flight finish with their store work (a component
// assignment's write-back included) and the process exits 0; or it exits 1 at the time
// limit, or at once on a second signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/integration/store_fixture.h"
#include "tests/support/polling.h"
#include "tests/support/ports.h"

namespace {

using namespace handler_tests;

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::HttpConnection;
using testing_support::RecordedRequest;
using testing_support::series;

const std::string kSavedRecord =
    R"({"domain":"w.com","subdomains":null,"upstreams":["10.0.0.5"],"options":)" + kDefaultOptions +
    R"(,"status":"online","certificate":null,"servers":[],"early_hints_uris":null,)"
    R"("version":1,"int_state":"new"})";

class DrainTest : public ::testing::Test {
 protected:
  DrainTest() { redis_.run({"HSET", "settings", "api-key", kKey}); }
  ~DrainTest() override { release(); }

  // Starts the gateway, whose upstream holds the reply to `held_target` ("*": every reply)
  // until release(). The fake upstream serves on one thread: a held reply holds every other
  // until the test lets go, which each test does before it needs another reply.
  Gateway& start(const std::string& held_target, Gateway::Env env = {}) {
    upstream_.respond([held_target, released = released_](const RecordedRequest& req) {
      if (held_target == "*" || req.target == held_target) released.wait_for(30s);
      if (req.target.ends_with("/component")) {
        return CannedResponse{200, {{"Content-Type", kJson}}, "[]"};
      }
      if (req.method == "PUT") {
        std::string domain = req.target.substr(req.target.rfind('/') + 1);
        return CannedResponse{
            200,
            {{"Content-Type", kJson}},
            R"({"domain":")" + domain + R"(","status":"online","ip":["10.0.0.5"]})"};
      }
      return CannedResponse{200, {{"Content-Type", kJson}}, "{}"};
    });
    gateway_ = std::make_unique<Gateway>(redis_.address(), upstream_.base_url(), env);
    return *gateway_;
  }
  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  // Sends a request on a thread of its own; its reply comes once the upstream's is let go.
  std::future<HttpResponse> send_async(const std::string& method, const std::string& target,
                                       const std::string& body) {
    int port = gateway_->port();
    return std::async(std::launch::async, [=] {
      return testing_support::http_request(
          port, method, target, {{"Authorization", "Bearer " + kKey}, {"Content-Type", kJson}},
          body);
    });
  }
  // Waits until the upstream holds the request for `target`.
  bool upstream_holds(const std::string& target) {
    return eventually([&] {
      for (const auto& r : upstream_.requests()) {
        if (r.target == target) return true;
      }
      return false;
    });
  }
  // The stored record of domain, or "(nil)".
  std::string stored(const std::string& domain) {
    return redis_.run({"GET", "ic:domain:" + domain});
  }
  std::vector<std::string> queue() {
    std::vector<std::string> items;
    for (const auto& e : redis_.command({"LRANGE", "website_queue", "0", "-1"}).elements) {
      items.push_back(e.str);
    }
    return items;
  }
  void signal(int number) { gateway_->process().kill(number); }
  std::optional<int> exit_status() { return gateway_->process().wait(20s); }

  RedisServer redis_;
  FakeUpstream upstream_;
  std::unique_ptr<Gateway> gateway_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag released_once_;
};

TEST_F(DrainTest, RequestInFlightFinishesWithItsStoreWorkAndTheProcessExits0) {
  auto& gateway = start("/v1.0/website/w.com");
  HttpConnection idle(gateway.port());
  auto first =
      idle.request("GET", "/v1.0/website/other.com", {{"Authorization", "Bearer " + kKey}});
  ASSERT_EQ(first.status, 200u);
  ASSERT_FALSE(first.has_header("Connection"));
  auto slow = send_async("PUT", "/v1.0/website/w.com", R"({"domain":"w.com"})");
  ASSERT_TRUE(upstream_holds("/v1.0/website/w.com"));

  signal(SIGTERM);
  ASSERT_TRUE(gateway.wait_for_log("drain started: listener closed, 2 connections open\n"))
      << gateway.log();
  EXPECT_TRUE(eventually([&] { return !testing_support::accepts_connections(gateway.port()); }));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(gateway.process().running());

  release();
  auto reply = slow.get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(stored("w.com"), kSavedRecord);
  EXPECT_EQ(queue(), std::vector<std::string>{"w.com"});
  EXPECT_EQ(exit_status(), 0) << gateway.log();
  std::string log = gateway.log();
  EXPECT_NE(log.find("[EditWebsite] 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(" drain finished\n"), std::string::npos) << log;
}

// The assignment's write-back, an ordinary request to our own listener, reaches us after
// that listener closed, and its save happens.
TEST_F(DrainTest, ComponentAssignmentInFlightStillWritesBack) {
  auto& gateway = start("/v1.0/website/example.com/component");
  auto assign =
      send_async("PUT", "/v1.0/website/example.com/component", R"({"components":["c1"]})");
  ASSERT_TRUE(upstream_holds("/v1.0/website/example.com/component"));

  signal(SIGTERM);
  ASSERT_TRUE(gateway.wait_for_log("drain started: listener closed, 1 connection open\n"))
      << gateway.log();
  EXPECT_TRUE(eventually([&] { return !testing_support::accepts_connections(gateway.port()); }));

  release();
  auto reply = assign.get();
  EXPECT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(reply.header("Connection"), "close");
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/v1.0/website/example.com");
  std::string record = stored("example.com");
  EXPECT_NE(record.find(R"("domain":"example.com")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("upstreams":["10.0.0.5"])"), std::string::npos) << record;
  EXPECT_EQ(queue(), std::vector<std::string>{"example.com"});
  EXPECT_EQ(exit_status(), 0) << gateway.log();
  std::string log = gateway.log();
  EXPECT_NE(log.find("[EditWebsite] 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("[AssignWebsiteComponent] 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(" drain finished\n"), std::string::npos) << log;
}

// Every kind of store write at once: two saves, a deletion and an assignment whose
// write-back reaches the closed listener, all waiting on the upstream when the signal comes.
TEST_F(DrainTest, SavesDeletionAndWriteBackInFlightAllReachTheStore) {
  redis_.run({"SET", "ic:domain:gone.com", R"({"domain":"gone.com","version":3})"});
  const int admin_port = testing_support::free_port();
  auto& gateway = start("*", {{"ZENFA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port)}});
  Subscriber deletions(redis_.port(), "website_deleted_events");
  auto save_a = send_async("PUT", "/v1.0/website/a.com", R"({"domain":"a.com"})");
  auto save_b = send_async("PUT", "/v1.0/website/b.com", R"({"domain":"b.com"})");
  auto remove = send_async("DELETE", "/v1.0/website/gone.com", "");
  auto assign =
      send_async("PUT", "/v1.0/website/example.com/component", R"({"components":["c1"]})");
  // All four are past authentication and waiting on the upstream.
  ASSERT_TRUE(eventually([&] {
    return series(testing_support::http_request(admin_port, "GET", "/metrics").body,
                  "zenfa_http_requests_in_flight") == 4;
  }));

  signal(SIGTERM);
  ASSERT_TRUE(gateway.wait_for_log("drain started: listener closed, 4 connections open\n"))
      << gateway.log();
  release();
  EXPECT_EQ(save_a.get().status, 200u);
  EXPECT_EQ(save_b.get().status, 200u);
  EXPECT_EQ(remove.get().status, 200u);
  EXPECT_EQ(assign.get().status, 204u);
  EXPECT_EQ(exit_status(), 0) << gateway.log();

  for (const std::string domain : {"a.com", "b.com", "example.com"}) {
    std::string record = stored(domain);
    EXPECT_NE(record.find(R"("domain":")" + domain + R"(")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("version":1)"), std::string::npos) << record;
  }
  EXPECT_EQ(stored("gone.com"), "(nil)");
  EXPECT_EQ(deletions.next(), "gone.com");
  std::vector<std::string> queued = queue();
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"a.com", "b.com", "example.com"}));
}

TEST_F(DrainTest, TimeLimitEndsTheProcessWithStatus1NamingWhatWasOpen) {
  auto& gateway = start("/v1.0/website/w.com", {{"ZENFA_DRAIN_TIMEOUT", "1"}});
  HttpConnection idle(gateway.port());
  auto slow = send_async("PUT", "/v1.0/website/w.com", R"({"domain":"w.com"})");
  ASSERT_TRUE(upstream_holds("/v1.0/website/w.com"));

  signal(SIGTERM);
  EXPECT_EQ(exit_status(), 1) << gateway.log();
  std::string log = gateway.log();
  EXPECT_NE(log.find(" drain started: listener closed, 2 connections open\n"), std::string::npos)
      << log;
  // The idle connection closed at the start; the request held was still in flight.
  EXPECT_NE(log.find(" drain timed out after 1 s: 1 connection still open, 1 request in flight\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("drain finished"), std::string::npos) << log;
}

TEST_F(DrainTest, SecondSignalExitsAtOnceWithStatus1) {
  auto& gateway = start("/v1.0/website/w.com");
  auto slow = send_async("PUT", "/v1.0/website/w.com", R"({"domain":"w.com"})");
  ASSERT_TRUE(upstream_holds("/v1.0/website/w.com"));

  signal(SIGINT);
  ASSERT_TRUE(gateway.wait_for_log("drain started: listener closed, 1 connection open\n"))
      << gateway.log();
  signal(SIGTERM);
  // Well before the default time limit of 30 s.
  EXPECT_EQ(gateway.process().wait(10s), 1) << gateway.log();
  std::string log = gateway.log();
  EXPECT_NE(log.find(" second signal: exiting at once\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("drain finished"), std::string::npos) << log;
}

TEST_F(DrainTest, IdleGatewayExits0AtOnce) {
  auto& gateway = start("");
  HttpConnection idle(gateway.port());
  ASSERT_EQ(
      idle.request("GET", "/v1.0/website/other.com", {{"Authorization", "Bearer " + kKey}}).status,
      200u);
  signal(SIGINT);
  EXPECT_EQ(gateway.process().wait(10s), 0) << gateway.log();
  EXPECT_TRUE(idle.closed_by_server());
  std::string log = gateway.log();
  EXPECT_NE(log.find(" drain started: listener closed, 1 connection open\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" drain finished\n"), std::string::npos) << log;
}

TEST_F(DrainTest, TheAdminListenerTellsOfTheDrainUntilTheEnd) {
  const int admin_port = testing_support::free_port();
  auto& gateway = start("/v1.0/website/w.com",
                        {{"ZENFA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port)}});
  auto admin = [&](const std::string& target) {
    return testing_support::http_request(admin_port, "GET", target);
  };
  HttpConnection idle(gateway.port());
  ASSERT_EQ(
      idle.request("GET", "/v1.0/website/other.com", {{"Authorization", "Bearer " + kKey}}).status,
      200u);
  auto slow = send_async("PUT", "/v1.0/website/w.com", R"({"domain":"w.com"})");
  ASSERT_TRUE(upstream_holds("/v1.0/website/w.com"));
  // The admin listener's own connections are not counted.
  EXPECT_TRUE(eventually([&] {
    std::string scrape = admin("/metrics").body;
    return series(scrape, "zenfa_http_requests_in_flight") == 1 &&
           series(scrape, "zenfa_http_connections_open") == 2;
  })) << admin("/metrics").body;
  EXPECT_EQ(admin("/readyz").body, "ok");

  signal(SIGTERM);
  ASSERT_TRUE(gateway.wait_for_log("drain started")) << gateway.log();
  HttpResponse ready = admin("/readyz");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body, "draining");
  EXPECT_EQ(admin("/healthz").status, 200u);
  EXPECT_TRUE(eventually([&] {
    return series(admin("/metrics").body, "zenfa_http_connections_open") == 1;
  })) << "the idle connection is closed, the slow one is not";

  release();
  EXPECT_EQ(slow.get().status, 200u);
  EXPECT_EQ(exit_status(), 0) << gateway.log();
  EXPECT_EQ(stored("w.com"), kSavedRecord);
}

}  // namespace
