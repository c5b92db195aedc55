// The built gateway against clients and upstreams that try to break it or hold it: fields
// too large for the header container, heads that never end, idle connections, bodies
// declared and never sent, and the open-files limit. After each, the gateway must still
// serve.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CannedResponse;
using testing_support::FakeUpstream;
using testing_support::Gateway;
using testing_support::Headers;
using testing_support::RedisServer;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kKey = "k3y-0f-the-t3st";
const Headers kAuth = {{"Authorization", "Bearer " + kKey}};

class HostileClients : public ::testing::Test {
 protected:
  HostileClients() {
    redis_.run({"HSET", "settings", "api-key", kKey});
    upstream_.respond(CannedResponse{200, {{"Content-Type", "application/json"}}, "{\"ok\":1}"});
  }
  std::unique_ptr<Gateway> start(Gateway::Env env = {}) {
    return std::make_unique<Gateway>(redis_.address(), upstream_.base_url(), std::move(env));
  }
  // The gateway is alive and answers an ordinary request.
  void expect_serving(Gateway& gateway) {
    ASSERT_TRUE(gateway.process().running()) << gateway.log();
    auto res = gateway.request("GET", "/v1.0/device/1/statistics", kAuth);
    EXPECT_EQ(res.status, 200u) << gateway.log();
  }

  RedisServer redis_;
  FakeUpstream upstream_;
};

// A blocking client socket whose reads give up after a bound.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  }
  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // Reads until the server closes (true) or `bound` passes (false); keeps what came.
  bool wait_for_close(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  // After the server's end of stream, with this side still open: whether the server lets go
  // of the socket within `bound`. A byte sent to a socket that the server has closed draws
  // a reset, which the next send reports; one that the server still reads is dropped.
  bool released_by_server(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      const char byte = 'z';
      if (::send(socket_.native_handle(), &byte, 1, MSG_NOSIGNAL) < 0) {
        return errno == ECONNRESET || errno == EPIPE;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Whether the head of what was received says "Connection: close".
  bool reply_says_close() const {
    auto at = received.find("\r\nConnection: close\r\n");
    return at != std::string::npos && at < received.find("\r\n\r\n");
  }
  std::string received;

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

std::string big(std::size_t n) { return std::string(n, 'a'); }

TEST_F(HostileClients, FieldsTooLargeForTheContainerGet431AndTheGatewayServesOn) {
  auto gateway = start();
  const std::string auth = "Authorization: Bearer " + kKey + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"value of 65,534 bytes",
       "GET /anything HTTP/1.1\r\nHost: x\r\nX-a: " + big(65534) + "\r\n\r\n", "HTTP/1.1 431 "},
      {"name of 65,534 bytes", "GET /anything HTTP/1.1\r\nHost: x\r\n" + big(65534) + ": v\r\n\r\n",
       "HTTP/1.1 431 "},
      {"Host of 70 KB", "GET /v1.0/version HTTP/1.1\r\nHost: " + big(70000) + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"Authorization of 70 KB",
       "GET /v1.0/version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + big(70000) + "\r\n\r\n",
       "HTTP/1.1 431 "},
      // The trailer is read after the reply, while the rest of the body is skipped.
      {"trailer of 70 KB",
       "POST /anything HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n"
       "X-t: " +
           big(70000) + "\r\n\r\n",
       "HTTP/1.1 404 "},
      {"trailer of 70 KB on a forwarded route",
       "POST /v1.0/device/3 HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-t: " + big(70000) + "\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = testing_support::raw_exchange(gateway->port(), c.request, 10s);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 200);
    expect_serving(*gateway);
  }
}

TEST_F(HostileClients, UpstreamFieldTooLargeGivesTheErrorReply) {
  auto gateway = start();
  upstream_.respond(CannedResponse{
      .raw = {"HTTP/1.1 200 OK\r\nX-Big: " + big(70000) + "\r\nContent-Length: 2\r\n\r\n{}"}});
  auto res = gateway->request("GET", "/v1.0/device/1/statistics", kAuth);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.body,
            "{\"code\":400,\"message\":\"malformed HTTP response: header field larger than 65533 "
            "bytes\"}\n");
  upstream_.respond(CannedResponse{200, {{"Content-Type", "application/json"}}, "{}"});
  expect_serving(*gateway);
}

TEST_F(HostileClients, IdleConnectionsAreClosed) {
  auto gateway = start({{"ZENFA_IDLE_TIMEOUT", "1"}, {"ZENFA_HEADER_TIMEOUT", "3600"}});
  // A new connection that never sends a byte.
  Client silent(gateway->port());
  EXPECT_TRUE(silent.wait_for_close(30s));
  EXPECT_EQ(silent.received, "");
  // A keep-alive connection after its reply.
  Client done(gateway->port());
  ASSERT_TRUE(
      done.send("GET /v1.0/device/1/statistics HTTP/1.1\r\nHost: x\r\nAuthorization: "
                "Bearer " +
                kKey + "\r\n\r\n"));
  EXPECT_TRUE(done.wait_for_close(30s));
  EXPECT_EQ(done.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << done.received;
  expect_serving(*gateway);
}

// The idle time-out counts from each reply, not from the connection's first wait: a
// connection that sends a request every 300 ms stays open well past a 1 s time-out, then
// closes once it goes quiet.
TEST_F(HostileClients, ABusyConnectionOutlivesTheIdleTimeOutAndClosesOnceQuiet) {
  auto gateway = start({{"ZENFA_IDLE_TIMEOUT", "1"}, {"ZENFA_HEADER_TIMEOUT", "3600"}});
  Client busy(gateway->port());
  const std::string request =
      "GET /v1.0/device/1/statistics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
      "\r\n\r\n";
  constexpr int requests = 10;
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(busy.send(request)) << "request " << i;
    ASSERT_FALSE(busy.wait_for_close(300ms)) << "closed after request " << i;
  }
  int replies = 0;
  for (std::size_t at = 0;
       (at = busy.received.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) {
    ++replies;
  }
  EXPECT_EQ(replies, requests);
  EXPECT_TRUE(busy.wait_for_close(30s));
  expect_serving(*gateway);
}

TEST_F(HostileClients, HeadsThatNeverEndAreClosed) {
  auto gateway = start({{"ZENFA_HEADER_TIMEOUT", "1"}, {"ZENFA_IDLE_TIMEOUT", "3600"}});
  Client trickle(gateway->port());
  ASSERT_TRUE(trickle.send("GET /v1.0/version HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  bool closed = false;
  // One byte every 200 ms, each well within any read time-out: only the head's own limit
  // ends this. Bounded at 150 bytes (30 s).
  for (int i = 0; i < 150 && !closed; ++i) {
    closed = !trickle.send("a") || trickle.wait_for_close(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(trickle.received, "");
  expect_serving(*gateway);
}

// Time left until `deadline`, for several waits that share one bound.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

// Clients that declare a body that no one will read, since no reply needs it, then send
// nothing and keep their sockets open; and heads too malformed to serve, sent and left open.
// Each reply says "Connection: close", the server ends the connection and lets go of its
// socket within a bound, and the gateway and its admin listener serve on.
TEST_F(HostileClients, BodiesThatNobodyReadsDoNotHoldConnections) {
  const int admin_port = testing_support::free_port();
  auto gateway = start({{"ZENFA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port)}});
  struct Case {
    std::string name;
    bool admin;               // sent to the admin listener
    std::string start;        // the request line's method and target
    std::string more_fields;  // after the framing
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"404 unknown path", false, "POST /nowhere", "", "HTTP/1.1 404 "},
      {"403 no token", false, "POST /v1.0/device", "", "HTTP/1.1 403 "},
      {"405 wrong method", false, "PATCH /v1.0/device", "", "HTTP/1.1 405 "},
      {"301 unclean path", false, "POST /v1.0//device", "", "HTTP/1.1 301 "},
      {"301 trailing slash", false, "POST /v1.0/device/", "", "HTTP/1.1 301 "},
      {"400 malformed head", false, "POST /v1.0/device", "No colon here\r\n", "HTTP/1.1 400 "},
      {"admin listener", true, "GET /healthz", "", "HTTP/1.1 200 "},
  };
  const std::string framings[] = {"Content-Length: 1000000000\r\n",
                                  "Transfer-Encoding: chunked\r\n"};
  // All at once, so that the server's bounds after the replies run together.
  struct Sent {
    std::string name;
    const Case& c;
    std::unique_ptr<Client> client;
  };
  std::vector<Sent> sent;
  for (const Case& c : cases) {
    for (const std::string& framing : framings) {
      auto client = std::make_unique<Client>(c.admin ? admin_port : gateway->port());
      ASSERT_TRUE(
          client->send(c.start + " HTTP/1.1\r\nHost: x\r\n" + framing + c.more_fields + "\r\n"));
      sent.push_back({c.name + ", " + framing.substr(0, framing.find(':')), c, std::move(client)});
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.client->wait_for_close(left_until(deadline)));
    EXPECT_EQ(s.client->received.rfind(s.c.status_line, 0), 0u) << s.client->received;
    EXPECT_TRUE(s.client->reply_says_close()) << s.client->received;
  }
  for (const Sent& s : sent) {
    EXPECT_TRUE(s.client->released_by_server(left_until(deadline))) << s.name;
  }
  expect_serving(*gateway);
  EXPECT_EQ(testing_support::http_request(admin_port, "GET", "/healthz").status, 200u);
}

// A small body that the reply did not need is skipped, and the connection serves the next
// request; one that is declared and never sent ends the connection after a bound.
TEST_F(HostileClients, SmallUnreadBodiesAreSkippedWithinABound) {
  auto gateway = start();
  testing_support::HttpConnection connection(gateway->port());
  auto first = connection.request("POST", "/nowhere", {}, "0123456789");
  EXPECT_EQ(first.status, 404u);
  EXPECT_FALSE(first.has_header("Connection"));
  auto second = connection.request("GET", "/v1.0/device/1/statistics", kAuth);
  EXPECT_EQ(second.status, 200u);

  Client never(gateway->port());
  ASSERT_TRUE(never.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  EXPECT_TRUE(never.wait_for_close(30s));
  EXPECT_EQ(never.received.rfind("HTTP/1.1 404 ", 0), 0u) << never.received;
  EXPECT_FALSE(never.reply_says_close()) << never.received;
  EXPECT_TRUE(never.released_by_server(30s));
  expect_serving(*gateway);
}

TEST_F(HostileClients, NothingTimesOutOnceTheHeadIsWhole) {
  auto gateway = start({{"ZENFA_HEADER_TIMEOUT", "1"}, {"ZENFA_IDLE_TIMEOUT", "1"}});
  // A reply streamed over about three seconds.
  upstream_.respond(CannedResponse{
      .raw = {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nabc", "def",
              "ghi", "jkl"},
      .pause = 1000ms});
  auto res = gateway->request("GET", "/v1.0/device/1/statistics", kAuth);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "abcdefghijkl");

  // A request body uploaded over about three seconds.
  upstream_.respond(CannedResponse{200, {{"Content-Type", "application/json"}}, "{}"});
  Client slow(gateway->port());
  ASSERT_TRUE(slow.send("POST /v1.0/device/3 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                        "\r\nConnection: close\r\nContent-Length: 4\r\n\r\n"));
  for (char c : std::string("wxyz")) {
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(slow.send(std::string(1, c)));
  }
  EXPECT_TRUE(slow.wait_for_close(30s));
  EXPECT_EQ(slow.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << slow.received;
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, "wxyz");
}

// The limit as /proc tells it for `pid`: {soft, hard}.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::smatch m;
  while (std::getline(limits, line)) {
    if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\S+)\s+(\S+))"))) {
      return {m[1], m[2]};
    }
  }
  return {};
}

TEST_F(HostileClients, TheOpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;  // the gateway inherits it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::unique_ptr<Gateway> gateway;
  try {
    gateway = start();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  auto [soft, hard] = open_files_limit(gateway->process().pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
}

}  // namespace
