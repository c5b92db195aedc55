// Upstream connections through the gateway: calls share them, a reply that closes its
// connection or is abandoned by its client is never followed by another on it, an upstream
// that drops idle connections loses no request and sees none twice, new TLS connections
// resume the session, and "off" gives each call a connection of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/redis_server.h"

namespace {

using testing_support::CannedResponse;
using testing_support::FakeUpstream;
using testing_support::Gateway;
using testing_support::Headers;
using testing_support::RedisServer;

const std::string kKey = "upstream-reuse-key";
const Headers kAuth = {{"Authorization", "Bearer " + kKey}};
const std::string kStatistics = "/v1.0/device/d1/statistics";  // a route without hooks

// Sends `request` on a new connection, reads the first bytes of the reply and closes.
std::size_t read_start_and_leave(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) got = static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

class UpstreamReuseTest : public ::testing::Test {
 protected:
  UpstreamReuseTest() { redis_.run({"HSET", "settings", "api-key", kKey}); }

  // Waits (bounded) until the upstream has seen `n` connections end.
  static void wait_for_closed(const FakeUpstream& upstream, std::size_t n) {
    for (int i = 0; i < 500 && upstream.closed_count() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  RedisServer redis_;
};

TEST_F(UpstreamReuseTest, CallsShareConnectionsUntilAReplyClosesIt) {
  FakeUpstream upstream;
  upstream.respond(CannedResponse{.body = R"({"hits":1})"});
  Gateway gw(redis_.address(), upstream.base_url());
  for (int i = 0; i < 20; ++i) {
    auto res = gw.request("GET", kStatistics, kAuth);
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.body, R"({"hits":1})");
  }
  // At most one connection per serving thread (the machine's cores).
  std::size_t shared = upstream.connection_count();
  EXPECT_LE(shared, std::max(2u, std::thread::hardware_concurrency()));
  for (const auto& req : upstream.requests()) EXPECT_EQ(req.header("Connection"), "");

  upstream.respond(CannedResponse{.headers = {{"Connection", "close"}}, .body = R"({"hits":2})"});
  for (int i = 0; i < 5; ++i) {
    auto res = gw.request("GET", kStatistics, kAuth);
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.body, R"({"hits":2})");
  }
  // No connection carries a request after a reply that closed it.
  auto requests = upstream.requests();
  std::set<std::size_t> used;
  for (std::size_t i = 20; i < requests.size(); ++i)
    EXPECT_TRUE(used.insert(requests[i].connection).second) << i;
  EXPECT_EQ(used.size(), 5u);
}

TEST_F(UpstreamReuseTest, OffGivesEachCallAConnectionOfItsOwn) {
  FakeUpstream upstream;
  Gateway gw(redis_.address(), upstream.base_url(), {{"ZENFA_UPSTREAM_KEEPALIVE", "off"}});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(gw.request("GET", kStatistics, kAuth).status, 200u);
  EXPECT_EQ(upstream.connection_count(), 5u);
  for (const auto& req : upstream.requests()) EXPECT_EQ(req.header("Connection"), "close");
}

TEST_F(UpstreamReuseTest, AnUpstreamThatDropsIdleConnectionsLosesNoRequestAndGetsNoneTwice) {
  FakeUpstream upstream;
  CannedResponse reply{
      .headers = {{"Content-Type", "application/json"}}, .body = "{}", .close_after = true};
  upstream.respond(reply);
  Gateway gw(redis_.address(), upstream.base_url());
  struct Call {
    std::string method, target, body;
  } calls[] = {
      {"GET", kStatistics, ""},
      {"POST", "/v1.0/device", R"({"name":"edge"})"},
      {"DELETE", "/v1.0/device/d1", ""},
      {"GET", kStatistics, ""},
  };
  std::size_t n = 0;
  for (const Call& call : calls) {
    wait_for_closed(upstream, n);
    auto res = gw.request(call.method, call.target, kAuth, call.body);
    EXPECT_EQ(res.status, 200u) << call.method << " " << res.body;
    ++n;
  }
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), std::size(calls));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, calls[i].method);
    EXPECT_EQ(requests[i].body, calls[i].body);
  }
}

TEST_F(UpstreamReuseTest, AReplyAbandonedByItsClientNeverReachesTheNextCall) {
  FakeUpstream upstream;
  upstream.respond([](const testing_support::RecordedRequest& req) {
    CannedResponse reply{.body = "small reply for " + req.target};
    if (req.target.find("big") != std::string::npos) {
      reply.body = std::string(8 << 20, 'x');
      reply.chunked = true;
    }
    return reply;
  });
  Gateway gw(redis_.address(), upstream.base_url());
  for (int round = 0; round < 3; ++round) {
    // A client that reads the start of a large reply and goes away.
    ASSERT_GT(read_start_and_leave(gw.port(),
                                   "GET /v1.0/device/big/statistics HTTP/1.1\r\nHost: gw\r\n"
                                   "Authorization: Bearer " +
                                       kKey + "\r\n\r\n"),
              0u);
    auto res = gw.request("GET", kStatistics, kAuth);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "small reply for " + kStatistics);
  }
}

TEST_F(UpstreamReuseTest, NewTlsConnectionsResumeTheSession) {
  testing_support::TempDir dir;
  auto ca = testing_support::make_ca("Upstream CA");
  auto server = testing_support::make_leaf(ca, "upstream", {"localhost"}, {});
  FakeUpstream upstream({.tls = true, .server = server});
  // Each reply closes its connection, so that each call opens a new one.
  upstream.respond(CannedResponse{.headers = {{"Connection", "close"}}, .body = "{}"});
  Gateway gw(redis_.address(), upstream.base_url("localhost"),
             {{"VANTORIX_URL_CA", dir.write("ca.pem", ca.cert)}});
  for (int i = 0; i < 4; ++i) ASSERT_EQ(gw.request("GET", kStatistics, kAuth).status, 200u);
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].resumed);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_TRUE(requests[i].resumed) << i;
}

}  // namespace
