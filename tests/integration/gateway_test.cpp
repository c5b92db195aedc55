// The built gateway between a real redis-server and a fake upstream: routing replies,
// authentication, what the upstream receives, error replies and TLS to the upstream.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/ports.h"
#include "tests/support/redis_server.h"

namespace {

using testing_support::CannedResponse;
using testing_support::FakeUpstream;
using testing_support::Gateway;
using testing_support::Headers;
using testing_support::RedisServer;

// These tests start the gateway as a process of its own, send it HTTP requests and check three
// things against each other: the reply, what the fake upstream recorded, and the gateway's log.
// The stored key goes into redis before a gateway is used, and a valid token is built from the
// same constant, so a refusal can be pinned on the one thing a test changes. Where a request must
// not be forwarded, the upstream's request count proves it. Log checks wait for the request's
// label first and only then read the lines. A second fixture does the same over TLS with
// certificates made for the test.
const std::string kKey = "k3y-0f-the-t3st";
const Headers kAuth = {{"Authorization", "Bearer " + kKey}};

// Each test gets its own redis, upstream and gateway, so keys, request counts and log lines do not
// carry over from one test to the next.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    redis_.run({"HSET", "settings", "api-key", kKey});
    upstream_.respond(CannedResponse{200, {{"Content-Type", "application/json"}}, "{\"ok\":1}"});
  }
  // The gateway starts at the first call and the same one is returned afterwards. A test that
  // needs another upstream URL assigns gateway_ itself before calling this; later calls then use
  // that one.
  Gateway& gateway() {
    if (!gateway_) gateway_ = std::make_unique<Gateway>(redis_.address(), upstream_.base_url());
    return *gateway_;
  }
  // Lines of the gateway's log without their time prefix.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::string log = gateway().log();
    size_t pos = 0;
    while (pos < log.size()) {
      // Every line must begin with exactly 20 characters of prefix: for a line that starts at 0
      // and has its newline at 57, substr(20, 37) is the text. A shorter line would make the
      // length wrap round.
      size_t end = log.find('\n', pos);
      // A last line without its newline may still be being written, so it is left out.
      if (end == std::string::npos) break;
      lines.push_back(log.substr(pos + 20, end - pos - 20));
      pos = end + 1;
    }
    return lines;
  }

  RedisServer redis_;
  FakeUpstream upstream_;
  // Declared last so that it is destroyed first: the gateway goes away while the redis and the
  // upstream it was given still exist.
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(GatewayTest, RouterAnswersRedirectsAndMismatchesWithoutLogging) {
  struct Case {
    std::string method, target;
    unsigned status;
    // Empty where no redirect is expected: header() then has to compare equal to an empty string.
    std::string location;
    std::string body;  // expected body
  };
  const std::string moved_html = "<a href=\"/v1.0/device\">Moved Permanently</a>.\n";
  // Two kinds of redirect differ in their body. Unclean paths (a double slash, dot segments) get
  // an empty one; a missing or surplus trailing slash gets the HTML link on GET but nothing on
  // POST. The query survives cleaning, and methods are matched by case, so "get" is a 405 like
  // PATCH.
  const std::vector<Case> cases = {
      {"GET", "/v1.0//device", 301, "/v1.0/device", ""},
      {"GET", "/v1.0/./device/../device?q=1", 301, "/v1.0/device?q=1", ""},
      {"GET", "/v1.0/device/", 301, "/v1.0/device", moved_html},
      {"POST", "/v1.0/device/", 301, "/v1.0/device", ""},
      {"GET", "/v1.0", 301, "/v1.0/", "<a href=\"/v1.0/\">Moved Permanently</a>.\n"},
      // An absolute-form target names another host: the redirect stays on this one.
      {"GET", "http://evil.example//v1.0/version", 301, "/v1.0/version", ""},
      {"GET", "http://evil.example/v1.0/device/", 301, "/v1.0/device", moved_html},
      {"PATCH", "/v1.0/device", 405, "", ""},
      {"HEAD", "/v1.0/version", 405, "", ""},
      {"get", "/v1.0/version", 405, "", ""},
  };
  for (const auto& c : cases) {
    auto res = gateway().request(c.method, c.target, kAuth);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.header("Location"), c.location) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    // Holds for the 405 rows too: the reply does not list the permitted methods.
    EXPECT_FALSE(res.has_header("Allow"));
  }
  auto res = gateway().request("GET", "/v1.0/device/", kAuth);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  // The token sent was valid, so a request that wrongly matched a route would have been forwarded
  // and counted here.
  EXPECT_EQ(upstream_.request_count(), 0u);
  // The last request of the table is answered before this one, so had any of them
  // logged, its line would be there by now.
  gateway().request("GET", "/v2.0/x");
  ASSERT_TRUE(gateway().wait_for_log("[Unknown]"));
  // Only the request to /v2.0/x may add lines: its error and its [Unknown] entry. Any other route
  // label in the log means that a row of the table was logged.
  for (const auto& line : log_lines()) {
    EXPECT_TRUE(line.find("Vantorix Zenfa Server") == 0 || line.find("Error 404") == 0 ||
                line.find("[Unknown]") == 0)
        << line;
  }
}

TEST_F(GatewayTest, UnknownPathGetsTheJsonErrorAndTwoLogLines) {
  auto res = gateway().request("GET", "/v2.0/x?a=%41");
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(res.body, "{\"code\":404,\"message\":\"The requested URI is not found\"}\n");
  ASSERT_TRUE(gateway().wait_for_log("[Unknown]"));
  auto lines = log_lines();
  // One line comes before the two that this request adds. The assertion also guards the indexing
  // below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Error 404: The requested URI is not found");
  // Client port and duration vary, so they are matched as digits. The target must appear as it was
  // sent: %41 is not decoded to A.
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(\[Unknown\] 127\.0\.0\.1:\d+ GET /v2\.0/x\?a=%41 \d+ ms)")))
      << lines[2];
}

TEST_F(GatewayTest, AuthenticationRefusesInPlainText) {
  struct Case {
    std::optional<std::string> authorization;
    std::string message;
  };
  // The rows follow the order in which a token is judged: present, then exactly two parts split by
  // one space, then the type, then the key. A tab does not split, and a doubled space gives a part
  // too many. "bearer" with the right key still fails on type, as case counts. The last two rows,
  // a key one character longer and one shorter, show that a partial match is not enough.
  const std::vector<Case> cases = {
      {std::nullopt, "Authorization header is missing"},
      {"", "Authorization header is missing"},
      {"Bearer", "Authorization header is malformed"},
      {"Bearer  " + kKey, "Authorization header is malformed"},
      {"Bearer\t" + kKey, "Authorization header is malformed"},
      {"Bearer " + kKey + " x", "Authorization header is malformed"},
      {"bearer " + kKey, "Authorization token has a wrong type"},
      {"Basic " + kKey, "Authorization token has a wrong type"},
      {"Bearer " + kKey + "x", "Authorization token has a wrong scope"},
      {"Bearer " + kKey.substr(1), "Authorization token has a wrong scope"},
  };
  for (const auto& c : cases) {
    Headers headers;
    // An absent header and an empty one are separate cases, though both must give the same
    // message.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    auto res = gateway().request("GET", "/v1.0/version", headers);
    EXPECT_EQ(res.status, 403u) << c.message;
    EXPECT_EQ(res.body, c.message + "\n");
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
  // Refused requests are still logged under their route's name.
  ASSERT_TRUE(gateway().wait_for_log("[GetVersion]"));
  std::string log = gateway().log();
  // Every refusal message contains this word, so its absence shows that neither the header nor the
  // reason for the refusal is logged.
  EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the key reached the log";
}

TEST_F(GatewayTest, KeyIsReadFromTheStoreOnEveryRequest) {
  EXPECT_EQ(gateway().request("GET", "/v1.0/version", kAuth).status, 200u);
  // The same gateway keeps running, so the old key failing and the new one passing at once rules
  // out a cached key.
  redis_.run({"HSET", "settings", "api-key", "new-key"});
  EXPECT_EQ(gateway().request("GET", "/v1.0/version", kAuth).status, 403u);
  EXPECT_EQ(gateway().request("GET", "/v1.0/version", {{"Authorization", "Bearer new-key"}}).status,
            200u);
  // With no key stored, a token that was valid a moment ago is refused like any wrong one, with a
  // 403 and not a server error.
  redis_.run({"DEL", "settings"});
  auto res = gateway().request("GET", "/v1.0/version", {{"Authorization", "Bearer new-key"}});
  EXPECT_EQ(res.status, 403u);
  EXPECT_EQ(res.body, "Authorization token has a wrong scope\n");
}

TEST_F(GatewayTest, ForwardsWithRewrittenHeadersAndLogsTheRoute) {
  Headers headers = kAuth;
  // Client fields starting with "X-" are dropped whatever their case, but a bare "X-" has nothing
  // after the prefix and is kept. X-Hop is also named in Connection, which makes it a hop-by-hop
  // field.
  headers.insert(headers.end(), {{"X-Forwarded-For", "6.6.6.6"},
                                 {"X-Real-Ip", "6.6.6.6"},
                                 {"x-custom", "drop me"},
                                 {"X-", "kept"},
                                 {"Forwarded", "for=6.6.6.6"},
                                 {"Connection", "keep-alive, X-Hop"},
                                 {"X-Hop", "1"},
                                 {"Keep-Alive", "timeout=5"},
                                 {"Accept", "application/json"}});
  auto res = gateway().request("GET", "/v1.0/device/7/statistics?from=1&to=%41", headers);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"ok\":1}");
  ASSERT_EQ(upstream_.request_count(), 1u);
  auto got = upstream_.requests()[0];
  std::string upstream_host = "127.0.0.1:" + std::to_string(upstream_.port());
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/v1.0/device/7/statistics?from=1&to=%41");
  EXPECT_EQ(got.header("Host"), upstream_host);
  EXPECT_EQ(got.header_values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1, 127.0.0.1"});
  EXPECT_EQ(got.header("X-Real-Ip"), "127.0.0.1");
  EXPECT_EQ(got.header("X-Forwarded-Host"), upstream_host);
  EXPECT_EQ(got.header("X-Forwarded-Proto"), "http");
  EXPECT_EQ(got.header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(got.header("Accept"), "application/json");
  EXPECT_EQ(got.header("X-"), "kept");
  // The client sent no Accept-Encoding; the gateway asks for gzip on its own account and must then
  // decode the reply itself.
  EXPECT_EQ(got.header("Accept-Encoding"), "gzip");
  // Counting the values tells a field that is gone from one that is present but empty.
  for (const char* gone : {"x-custom", "Forwarded", "X-Hop", "Keep-Alive", "User-Agent"}) {
    EXPECT_EQ(got.header_values(gone).size(), 0u) << gone;
  }
  ASSERT_TRUE(gateway().wait_for_log("[GetDeviceStatistics]"));
  auto lines = log_lines();
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(
          R"(\[GetDeviceStatistics\] 127\.0\.0\.1:\d+ GET /v1\.0/device/7/statistics\?from=1&to=%41 \d+ ms)")))
      << lines.back();
}

TEST_F(GatewayTest, BasePathAndQueryAreJoinedWithTheRequest) {
  // Set before the first gateway() call, so that no gateway with the plain URL is started. The
  // base URL ends in a slash, which makes the path /api.
  gateway_ = std::make_unique<Gateway>(redis_.address(), upstream_.base_url() + "api?k=v");
  gateway().request("GET", "/v1.0/user?q=1", kAuth);
  gateway().request("DELETE", "/v1.0/server/7/statistics", kAuth);
  auto got = upstream_.requests();
  ASSERT_EQ(got.size(), 2u);
  // The base's query comes first and the request's follows after "&"; without a request query, as
  // in the DELETE, no "&" is left behind.
  EXPECT_EQ(got[0].target, "/api/v1.0/user?k=v&q=1");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].target, "/api/v1.0/server/7/statistics?k=v");
  ASSERT_TRUE(gateway().wait_for_log("[RemoveWebsiteFromServer]"));
}

TEST_F(GatewayTest, UpstreamRepliesPassUnchangedOnRoutesWithoutHooks) {
  upstream_.respond(
      CannedResponse{500, {{"Content-Type", "text/plain"}, {"X-Trace", "t1"}}, "upstream broke"});
  auto res = gateway().request("DELETE", "/v1.0/device/9", kAuth, "");
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "upstream broke");
  EXPECT_EQ(res.header("X-Trace"), "t1");

  // The final true has the upstream send this body gzip-encoded, which the next two requests see
  // decoded and then as it is.
  upstream_.respond(
      CannedResponse{200, {{"Content-Type", "application/json"}}, std::string(5000, 'z'), true});
  res = gateway().request("GET", "/v1.0/component", kAuth);
  EXPECT_EQ(res.body, std::string(5000, 'z'));  // decoded: the client did not ask for gzip
  EXPECT_FALSE(res.has_header("Content-Encoding"));

  Headers asks_gzip = kAuth;
  asks_gzip.emplace_back("Accept-Encoding", "gzip");
  // Here the client asked for gzip itself, so the encoded bytes and their Content-Encoding must
  // pass through untouched.
  res = gateway().request("GET", "/v1.0/component", asks_gzip);
  EXPECT_EQ(res.header("Content-Encoding"), "gzip");
  EXPECT_NE(res.body, std::string(5000, 'z'));
}

TEST_F(GatewayTest, BodiesReachTheUpstream) {
  std::string body(300000, 'b');
  auto res = gateway().request("POST", "/v1.0/device/3", kAuth, body);
  EXPECT_EQ(res.status, 200u);
  ASSERT_EQ(upstream_.request_count(), 1u);
  // The whole body is compared, so a lost, repeated or reordered piece would show.
  EXPECT_EQ(upstream_.requests()[0].body, body);
}

TEST_F(GatewayTest, UnreachableUpstreamGivesTheJsonError400) {
  struct Case {
    std::string upstream;
    std::string message;  // a pattern
  };
  const std::string dead = std::to_string(testing_support::free_port());
  // Cut to 16 bits, 99999 would become 34463 and 65536 would become 0, so the message must name
  // the port as written. The last number has 24 digits and does not fit a 64-bit integer either.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + dead + "/", "[^\"]*connection refused"},
      // Out of range: never dialled on a port wrapped round.
      {"http://127.0.0.1:99999/", "dial tcp: address 99999: invalid port"},
      {"http://localhost:65536/", "dial tcp: address 65536: invalid port"},
      {"http://127.0.0.1:123456789012345678901234/",
       "dial tcp: address 123456789012345678901234: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    // A new gateway for each URL also means a new log, so the lines read below belong to this case
    // alone.
    gateway_ = std::make_unique<Gateway>(redis_.address(), c.upstream);
    auto res = gateway().request("GET", "/v1.0/version", kAuth);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_TRUE(std::regex_match(
        res.body, std::regex("\\{\"code\":400,\"message\":\"" + c.message + "\"\\}\n")))
        << res.body;
    ASSERT_TRUE(gateway().wait_for_log("[GetVersion]"));
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The error line comes directly before the route's own line, which is the last. The size check
    // above keeps size() - 2 from wrapping round.
    EXPECT_EQ(lines[lines.size() - 2].rfind("Error 400: ", 0), 0u) << lines[lines.size() - 2];
  }
}

TEST_F(GatewayTest, SmugglingAttemptsAreRefusedBeforeForwarding) {
  const std::string auth = "Authorization: Bearer " + kKey + "\r\n";
  // Each request leaves the length of its body open to two readings: a length together with
  // chunked, two different lengths, a coding besides chunked, and chunked under HTTP/1.0. The
  // token is valid, so the 400 comes from the framing and not from authentication.
  const std::vector<std::string> attempts = {
      "POST /v1.0/device HTTP/1.1\r\nHost: x\r\n" + auth +
          "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /v1.0/device HTTP/1.1\r\nHost: x\r\n" + auth +
          "Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
      "POST /v1.0/device HTTP/1.1\r\nHost: x\r\n" + auth +
          "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /v1.0/device HTTP/1.0\r\nHost: x\r\n" + auth +
          "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const auto& bytes : attempts) {
    // Sent as raw bytes, so that the contradictory fields arrive exactly as written.
    std::string reply = testing_support::raw_exchange(gateway().port(), bytes);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << bytes << "\n=> " << reply;
  }
  EXPECT_EQ(upstream_.request_count(), 0u);
}

class TlsUpstreamTest : public ::testing::Test {
 protected:
  TlsUpstreamTest() { redis_.run({"HSET", "settings", "api-key", kKey}); }
  RedisServer redis_;
  testing_support::TempDir dir_;
  // Must stay above server_ and client_: members are initialised in order of declaration, and both
  // leaves are signed with this CA.
  testing_support::PemPair ca_ = testing_support::make_ca("Upstream CA");
  testing_support::PemPair server_ = testing_support::make_leaf(ca_, "upstream", {"localhost"}, {});
  testing_support::PemPair client_ =
      testing_support::make_leaf(ca_, "gateway", {"gateway.test"}, {});
};

TEST_F(TlsUpstreamTest, VerifiesTheUpstreamAndPresentsTheClientCertificate) {
  // The upstream speaks TLS, presents server_ and requires a client certificate issued by the CA.
  FakeUpstream upstream({true, server_, ca_.cert});
  std::string ca_file = dir_.write("ca.pem", ca_.cert);
  Gateway::Env with_client = {{"VANTORIX_URL_CA", ca_file},
                              {"VANTORIX_URL_KEY", dir_.write("key.pem", client_.key)},
                              {"VANTORIX_URL_CERT", dir_.write("cert.pem", client_.cert)}};
  {
    // The working case runs first: it shows that the certificates and files are good, so each
    // refusal below comes from what its row changes.
    Gateway gw(redis_.address(), upstream.base_url("localhost"), with_client);
    auto res = gw.request("GET", "/v1.0/version", kAuth);
    EXPECT_EQ(res.status, 200u) << res.body;
  }
  ASSERT_EQ(upstream.request_count(), 1u);

  struct Refused {
    std::string name;
    std::string url_host;
    Gateway::Env env;
  };
  // The second row keeps all the right files and changes only the host, since the certificate
  // names localhost and not the address. In the last row the CA file exists but holds no
  // certificate: the gateway still starts, and the failure shows only when a request is made.
  const std::vector<Refused> refused = {
      {"no client certificate", "localhost", {{"VANTORIX_URL_CA", ca_file}}},
      {"address not in the certificate", "127.0.0.1", with_client},
      {"CA not trusted (system store)",
       "localhost",
       {{"VANTORIX_URL_KEY", dir_.write("key2.pem", client_.key)},
        {"VANTORIX_URL_CERT", dir_.write("cert2.pem", client_.cert)}}},
      {"CA file without certificates",
       "localhost",
       {{"VANTORIX_URL_CA", dir_.write("empty.pem", "nothing here")}}},
  };
  for (const auto& r : refused) {
    Gateway gw(redis_.address(), upstream.base_url(r.url_host), r.env);
    auto res = gw.request("GET", "/v1.0/version", kAuth);
    EXPECT_EQ(res.status, 400u) << r.name << ": " << res.body;
    EXPECT_EQ(res.body.rfind("{\"code\":400,\"message\":", 0), 0u) << r.name;
    // Each was refused in the handshake, not for want of a listener.
    EXPECT_EQ(res.body.find("connection refused"), std::string::npos) << r.name << res.body;
  }
  EXPECT_EQ(upstream.request_count(), 1u);
  // All four refused cases did connect, giving 1 + 4 = 5 connections, yet the request count stays
  // at 1: nothing was sent over a connection that failed verification.
  EXPECT_EQ(upstream.connection_count(), 1u + refused.size());
}

}  // namespace
