// Faults through the executable: an upstream that breaks its replies in every common way,
// and two gateway processes saving the same websites at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/store_fixture.h"

namespace handler_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordedRequest;

// What a client sees of one reply, read as raw bytes until the gateway closes or goes quiet.
struct Seen {
  unsigned status = 0;
  std::string body;
  bool whole = false;  // the body as long as the reply said
};

Seen parse(const std::string& raw) {
  Seen seen;
  std::smatch m;
  if (!std::regex_search(raw, m, std::regex(R"(^HTTP/1\.1 (\d+) )"))) return seen;
  seen.status = std::stoul(m[1]);
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return seen;
  seen.body = raw.substr(end + 4);
  const std::string head = raw.substr(0, end);
  if (std::regex_search(head, m, std::regex(R"(\r\nContent-Length: (\d+))"))) {
    seen.whole = seen.body.size() == std::stoul(m[1]);
  } else if (raw.find("\r\nTransfer-Encoding: chunked") < end) {
    seen.whole = seen.body.ends_with("0\r\n\r\n");
  }
  return seen;
}

class UpstreamFaults : public StoreFixture {
 protected:
  Seen get(const std::string& target) {
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: gw\r\nAuthorization: Bearer " + kKey +
                                "\r\nConnection: close\r\n\r\n";
    return parse(testing_support::raw_exchange(gateway_.port(), request, 3000ms));
  }
};

TEST_F(UpstreamFaults, EachGetsTheErrorReplyOrACutReplyAndTheNextCallIsUnaffected) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> raw;  // what the upstream writes, then it closes
    unsigned filtered_status;      // through a route that reads the body (GetDevice)
    bool streamed_whole;           // through one that streams it (GetDeviceStatistics)
  };
  const std::vector<Case> cases = {
      {"reset in the head", {"HTTP/1.1 200 OK\r\nContent-Le"}, 400, false},
      {"reset before any byte", {""}, 400, false},
      {"body shorter than its length",
       {ok_head + "Content-Length: 100\r\n\r\n{\"id\":\"d\""},
       400,
       false},
      {"chunk size that is no number",
       {ok_head + "Transfer-Encoding: chunked\r\n\r\n", "zz\r\n{}\r\n0\r\n\r\n"},
       400,
       false},
      {"chunked body cut in a chunk",
       {ok_head + "Transfer-Encoding: chunked\r\n\r\n", "10\r\n{\"id\""},
       400,
       false},
      {"gzip that does not inflate",
       {ok_head + "Content-Encoding: gzip\r\nContent-Length: 12\r\n\r\n", "not gzip at all"},
       400,
       false},
      {"a malformed status line", {"HTTP/1.1 2x0 OK\r\n\r\n"}, 400, false},
  };
  std::mutex mutex;
  std::vector<std::string> raw;
  upstream_.respond([&](const RecordedRequest& req) {
    std::lock_guard lock(mutex);
    if (req.target.find("/healthy") != std::string::npos || raw.empty()) {
      return CannedResponse{200, {{"Content-Type", kJson}}, R"({"id":"d"})"};
    }
    CannedResponse broken;
    broken.raw = raw;
    broken.pause = 20ms;
    return broken;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      raw = c.raw;
    }
    Seen filtered = get("/v1.0/device/d");
    EXPECT_EQ(filtered.status, c.filtered_status) << filtered.body;
    if (filtered.status == 400) {
      EXPECT_EQ(filtered.body.rfind("{\"code\":400,", 0), 0u);
    }
    Seen streamed = get("/v1.0/device/d/statistics");
    // Streamed: the error reply when nothing was sent yet, else the connection closes
    // (before the head when it was still gathered with the first bytes); never a reply
    // that looks whole.
    EXPECT_TRUE(streamed.status == 400 || streamed.status == 0 ||
                (streamed.status == 200 && !streamed.whole))
        << streamed.status << " [" << streamed.body << "]";
    {
      std::lock_guard lock(mutex);
      raw.clear();
    }
    // The calls after it, on whatever connection the pool gives them, are whole.
    for (int i = 0; i < 4; ++i) {
      Seen next = get("/v1.0/device/healthy");
      EXPECT_EQ(next.status, 200u);
      EXPECT_EQ(next.body, R"({"id":"d"})");
    }
  }
}

TEST_F(UpstreamFaults, AReplyThatNeverEndsIsLetGoWhenItsClientLeaves) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
  std::atomic<bool> endless{true};
  upstream_.respond([&](const RecordedRequest&) {
    if (!endless) return CannedResponse{200, {{"Content-Type", kJson}}, R"({"id":"d"})"};
    CannedResponse slow;
    slow.raw = {head};
    for (int i = 0; i < 100; ++i) slow.raw.push_back(std::string(10, 'x'));
    slow.pause = 50ms;  // five seconds in all
    return slow;
  });
  // The client waits a moment (the head may still be gathered with the first bytes), then
  // goes.
  testing_support::raw_exchange(gateway_.port(),
                                "GET /v1.0/device/d/statistics HTTP/1.1\r\nHost: gw\r\n"
                                "Authorization: Bearer " +
                                    kKey + "\r\n\r\n",
                                500ms);
  endless = false;
  // The gateway gave up the upstream connection with its client: the upstream sees it end
  // well before its five seconds, and the gateway serves on.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (upstream_.closed_count() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(upstream_.closed_count(), 1u);
  EXPECT_EQ(get("/v1.0/device/d").status, 200u);
}

// Two gateways on one store save the same websites at once. A save reads the stored
// version, then writes version + 1 in a WATCH transaction that a concurrent write aborts
// and retries; one that finds a newer record than it read leaves it. So every version that
// is written is queued exactly once, and no version is written twice or skipped. (A save
// that found no record writes version 1 whatever is stored by then: the websites exist
// before the race.)
TEST(ConcurrentSaves, TwoGatewaysLoseNoVersionAndQueueEachWriteOnce) {
  RedisServer redis;
  redis.run({"HSET", "settings", "api-key", kKey});
  FakeUpstream upstream;
  upstream.respond([](const RecordedRequest& req) {
    std::string domain = req.target.substr(req.target.rfind('/') + 1);
    return CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":")" + domain + R"("})"};
  });
  Gateway first(redis.address(), upstream.base_url());
  Gateway second(redis.address(), upstream.base_url());
  const std::vector<std::string> domains = {"a.com", "b.com", "c.com", "d.com", "e.com"};
  for (const std::string& domain : domains) {
    redis.run({"SET", "ic:domain:" + domain, R"({"name":")" + domain + R"(","version":1})"});
  }
  constexpr int kSavesPerGateway = 1000;
  constexpr int kClientsPerGateway = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (Gateway* gateway : {&first, &second}) {
    for (int c = 0; c < kClientsPerGateway; ++c) {
      clients.emplace_back([&, gateway, c] {
        for (int i = c; i < kSavesPerGateway; i += kClientsPerGateway) {
          const std::string& domain = domains[i % domains.size()];
          HttpResponse r =
              gateway->request("PUT", "/v1.0/website/" + domain,
                               {{"Authorization", "Bearer " + kKey}, {"Content-Type", kJson}},
                               R"({"domain":")" + domain + R"("})");
          if (r.status != 200) ++failed;
        }
      });
    }
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);

  std::map<std::string, int> queued;
  for (const auto& e : redis.command({"LRANGE", "website_queue", "0", "-1"}).elements) {
    ++queued[e.str];
  }
  int written = 0;
  for (const std::string& domain : domains) {
    std::string record = redis.run({"GET", "ic:domain:" + domain});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(record, m, std::regex(R"("version":(\d+))"))) << record;
    const int version = std::stoi(m[1]);
    EXPECT_EQ(queued[domain], version - 1) << domain;  // one entry per version written
    EXPECT_GE(version, 2) << domain;
    written += version - 1;
  }
  EXPECT_LE(written, 2 * kSavesPerGateway);
}

}  // namespace
}  // namespace handler_tests
