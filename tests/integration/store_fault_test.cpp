// The store failing under the built gateway: killed and restarted while clients keep
// sending requests, and reached through a proxy that delays, cuts or stalls its replies.
// Each request gets its normal reply or the failure reply for its store error, none
// hangs, the process stays up, and once the store answers again requests succeed at
// once, with no connection or file left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/store_fixture.h"
#include "tests/support/polling.h"
#include "tests/support/ports.h"
#include "tests/support/tcp_proxy.h"

namespace handler_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::free_port;
using testing_support::RecordedRequest;
using testing_support::series;
using testing_support::TcpProxy;

const std::string kPassThrough = "/v1.0/device/d1/statistics";
const std::string kPassThroughBody = R"({"served":true})";
const std::string kRefused = "Authorization token has a wrong scope\n";

// What the clients saw, by kind; anything but a normal reply or a failure reply is kept
// whole for the failure message.
struct Tally {
  std::atomic<int> ok{0}, refused{0}, save_failed{0};
  std::mutex mutex;
  std::vector<std::string> unexpected;

  void note_unexpected(std::string what) {
    std::lock_guard lock(mutex);
    unexpected.push_back(std::move(what));
  }
};

// The gateway between a store (straight, or through a proxy of the test's) and a fake
// upstream that answers pass-through reads and website edits; with an admin listener for
// its metrics.
class StoreFaultTest : public ::testing::Test {
 protected:
  explicit StoreFaultTest(bool through_proxy)
      : proxy_(through_proxy ? std::make_unique<TcpProxy>(redis_.port()) : nullptr),
        gateway_(proxy_ ? proxy_->address() : redis_.address(), upstream_.base_url(),
                 {{"ZENFA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port_)}}) {
    seed();
    upstream_.respond([](const RecordedRequest& r) {
      if (r.method == "PUT") {
        return CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":"w.com"})"};
      }
      return CannedResponse{200, {{"Content-Type", kJson}}, kPassThroughBody};
    });
  }

  void seed() { redis_.run({"HSET", "settings", "api-key", kKey}); }

  HttpResponse authorized(bool save) const {
    Headers headers = {{"Authorization", "Bearer " + kKey}};
    if (!save) return gateway_.request("GET", kPassThrough, headers);
    headers.emplace_back("Content-Type", kJson);
    return gateway_.request("PUT", "/v1.0/website/w.com", headers, R"({"domain":"w.com"})");
  }

  // Sorts one reply: the normal one, the refusal of a failed key read, or (for a save)
  // the error reply of a failed save.
  static void tally(Tally& t, bool save, const HttpResponse& r) {
    if (r.status == 200 && (save || r.body == kPassThroughBody)) {
      ++t.ok;
    } else if (r.status == 403 && r.body == kRefused) {
      ++t.refused;
    } else if (save && r.status == 400 && r.body.rfind(R"({"code":400,"message":")", 0) == 0) {
      ++t.save_failed;
    } else {
      t.note_unexpected(std::to_string(r.status) + " " + r.body);
    }
  }

  // `clients` threads, each sending requests one after another (every fourth a save when
  // `saves`) until `stop` or `count` each, noting what they get.
  std::vector<std::thread> load(Tally& t, std::atomic<bool>& stop, int clients, int count,
                                bool saves, std::chrono::milliseconds gap = 0ms) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([this, &t, &stop, c, count, saves, gap] {
        for (int i = 0; i < count && !stop; ++i) {
          const bool save = saves && (i + c) % 4 == 3;
          try {
            tally(t, save, authorized(save));
          } catch (const std::exception& e) {
            t.note_unexpected(e.what());  // no reply in time, or a broken one
          }
          if (gap.count() > 0) std::this_thread::sleep_for(gap);
        }
      });
    }
    return threads;
  }

  static void join(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
  }

  double metric(const std::string& name) const {
    auto scrape = testing_support::http_request(admin_port_, "GET", "/metrics").body;
    return series(scrape, name).value_or(-1);
  }

  RedisServer redis_;
  std::unique_ptr<TcpProxy> proxy_;
  int admin_port_ = free_port();
  FakeUpstream upstream_;
  Gateway gateway_;
};

class StoreOutage : public StoreFaultTest {
 protected:
  StoreOutage() : StoreFaultTest(false) {}
  bool answers_ping() {
    try {
      return redis_.run({"PING"}) == "PONG";
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(StoreOutage, KilledAndRestartedUnderLoad) {
  // Every serving thread has had its store and upstream connections; what stays open
  // afterwards is the level to come back to.
  {
    Tally warm;
    std::atomic<bool> stop{false};
    auto threads = load(warm, stop, 4, 10, true);
    join(threads);
    ASSERT_TRUE(warm.unexpected.empty()) << warm.unexpected.front();
    ASSERT_EQ(warm.ok.load(), 40);
  }
  ASSERT_TRUE(eventually([&] { return metric("zenfa_http_connections_open") == 0; }));
  const double fds_before = metric("process_open_fds");
  ASSERT_GT(fds_before, 0);

  Tally seen;
  std::atomic<bool> stop{false};
  auto threads = load(seen, stop, 4, 2000, true, 20ms);
  ASSERT_TRUE(eventually([&] { return seen.ok >= 20; }));

  redis_.stop();
  // Requests that were sent meanwhile have spent their retries and been refused.
  const bool refused = eventually([&] { return seen.refused > 0; }, 45s);
  redis_.start();
  ASSERT_TRUE(eventually([&] { return answers_ping(); }, 20s));
  seed();  // the data went with the process
  // No warm-up: the gateway's next request finds the store again.
  const HttpResponse next = authorized(false);
  stop = true;
  join(threads);

  EXPECT_TRUE(refused) << "no request outlived its retries while the store was down";
  EXPECT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(next.body, kPassThroughBody);
  EXPECT_GE(seen.ok.load(), 20);
  EXPECT_TRUE(seen.unexpected.empty())
      << seen.unexpected.size() << " unexpected, the first: " << seen.unexpected.front();
  EXPECT_TRUE(gateway_.process().running());

  // The failed connections, to the store and to clients, are all closed again.
  double open_after = 0;
  EXPECT_TRUE(eventually([&] { return (open_after = metric("zenfa_http_connections_open")) == 0; }))
      << open_after << " client connections still open";
  // A serving thread may keep a store connection more than before (one opened for a save
  // while its pipeline had one); a leak per failed attempt would be dozens.
  double fds_after = 0;
  EXPECT_TRUE(eventually([&] {
    return (fds_after = metric("process_open_fds")) <= fds_before + 4;
  })) << fds_after
      << " open files, " << fds_before << " before the outage";
}

// The store behind a proxy whose replies come late, are cut or stop coming.
class HalfDeadStore : public StoreFaultTest {
 protected:
  HalfDeadStore() : StoreFaultTest(true) {}
  TcpProxy& proxy() { return *proxy_; }
};

TEST_F(HalfDeadStore, SlowOrCutRepliesStillServeEveryRequest) {
  struct Case {
    std::string name;
    std::function<void(TcpProxy&)> fault;
    std::function<bool(const TcpProxy&)> happened;
  };
  const std::vector<Case> cases = {
      {"each reply 300 ms late, under the read time-out", [](TcpProxy& p) { p.delay(300ms); },
       [](const TcpProxy& p) { return p.held() > 0; }},
      {"the next three connections cut in the middle of a reply", [](TcpProxy& p) { p.cut(3); },
       [](const TcpProxy& p) { return p.cuts() == 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(proxy());
    Tally seen;
    std::atomic<bool> stop{false};
    auto threads = load(seen, stop, 4, 3, false);
    join(threads);
    proxy().pass();
    EXPECT_TRUE(c.happened(proxy()));
    EXPECT_EQ(seen.ok.load(), 12);
    EXPECT_TRUE(seen.unexpected.empty()) << seen.unexpected.front();
  }
  EXPECT_TRUE(gateway_.process().running());
}

TEST_F(HalfDeadStore, AStalledStoreTimesOutAndRequestsCarryOnWhenItRecovers) {
  ASSERT_EQ(authorized(false).status, 200u);  // a pooled store connection to stall
  const int closed_before = proxy().closed_by_client();
  proxy().stall();
  Tally seen;
  std::atomic<bool> stop{false};
  auto threads = load(seen, stop, 4, 1, false);
  // The stalled connection is given up after the read time-out, and the key is asked
  // for again on a new connection (which stalls too, until the proxy recovers).
  int accepted_at_time_out = 0;
  const bool timed_out = eventually(
      [&] {
        accepted_at_time_out = proxy().accepted();
        return proxy().closed_by_client() > closed_before;
      },
      30s);
  const bool failed_over =
      timed_out && eventually([&] { return proxy().accepted() > accepted_at_time_out; }, 30s);
  EXPECT_EQ(seen.ok.load() + seen.refused.load(), 0) << "answered while the store was stalled";
  proxy().pass();
  join(threads);
  EXPECT_TRUE(timed_out) << "no stalled connection was given up";
  EXPECT_TRUE(failed_over) << "no new connection after the time-out";
  EXPECT_EQ(seen.ok.load(), 4);
  EXPECT_TRUE(seen.unexpected.empty()) << seen.unexpected.front();
  EXPECT_EQ(authorized(false).status, 200u);
  EXPECT_TRUE(gateway_.process().running());
}

}  // namespace
}  // namespace handler_tests
