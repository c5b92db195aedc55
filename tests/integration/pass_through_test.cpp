// Successful replies of routes with a record type reach the client re-encoded through that
// record; everything else passes unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/redis_server.h"

namespace {

using testing_support::CannedResponse;
using testing_support::FakeUpstream;
using testing_support::Gateway;
using testing_support::Headers;
using testing_support::RedisServer;

// Checks what the gateway does to a reply on its way from the upstream to the client. Each test
// hands a canned upstream reply and a target to one helper, which sends an authorized GET through
// the gateway, and then compares the result byte for byte or by fragments. Website replies also
// depend on records in Redis, so one test stores records first and uses the server's command
// counters to see how often they are fetched.
const std::string kKey = "pass-through-key";
const Headers kAuth = {{"Authorization", "Bearer " + kKey}};
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};
// The load-balancer part of a website without a stored record.
const std::string kDefaultLoadBalancer =
    R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
    R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":false,)"
    R"("ddos_protection_advanced":false,"vantorix_protection":true,"certs_issuer":"letsencrypt",)"
    R"("force_subdomains_redirect":true,"early_hints":false,"webhook":""})";

// The gateway is the last member because it is built from the addresses of the other two. The key
// is stored only after that, so it has to be picked up by a gateway that has already been
// constructed.
class PassThroughTest : public ::testing::Test {
 protected:
  PassThroughTest() : gateway_(redis_.address(), upstream_.base_url()) {
    redis_.run({"HSET", "settings", "api-key", kKey});
  }
  testing_support::HttpResponse get(const std::string& target, CannedResponse reply,
                                    const Headers& extra = {}) {
    // The upstream's reply is set before the request goes out and stays in place until the next
    // call replaces it.
    upstream_.respond(std::move(reply));
    Headers headers = kAuth;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return gateway_.request("GET", target, headers);
  }
  // Reads how often Redis has run a command since it started, from a line such as
  // "cmdstat_get:calls=12,usec=...": stoll stops at the comma and gives 12. A command that was
  // never run has no line and counts as 0.
  int64_t commands(const std::string& name) {
    std::string info = redis_.run({"INFO", "commandstats"});
    std::string tag = "cmdstat_" + name + ":calls=";
    size_t at = info.find(tag);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
  }

  RedisServer redis_;
  FakeUpstream upstream_;
  Gateway gateway_;
};

TEST_F(PassThroughTest, SuccessfulRepliesAreFilteredThroughTheRecord) {
  struct Case {
    std::string name, target, upstream_body, client_body;
  };
  const std::vector<Case> cases = {
      {"unknown member dropped", "/v1.0/user/1", R"({"id":"1","email":"a@b.c","role":"admin"})",
       R"({"id":"1","email":"a@b.c","server":null})"},
      {"key in other case", "/v1.0/user/1", R"({"ID":"7"})", R"({"id":"7","server":null})"},
      {"html characters escaped", "/v1.0/server/1", R"({"id":"<b>&","ip":[]})",
       R"({"id":"\u003cb\u003e\u0026","user_id":"","ip":[]})"},
      {"gateway's own version", "/v1.0/version", R"({"frontend":"x","backend":"y"})",
       R"({"frontend":"v1.6.1-3","backend":"y"})"},
      {"version without backend", "/v1.0/version", "null", R"({"frontend":"v1.6.1-3"})"},
      {"list of devices", "/v1.0/device", R"([{"id":"d","extra":1}])", R"([{"id":"d"}])"},
      {"null list of servers", "/v1.0/server", "null", "null"},
      {"null list of users", "/v1.0/user", " null ", "null"},
      {"null list of devices", "/v1.0/device", "null", "null"},
      {"null list of websites", "/v1.0/website", "null", "null"},
      {"empty list of servers", "/v1.0/server", "[ ]", "[]"},
      {"custom rules keep the upstream's escapes", "/v1.0/website",
       R"([{"domain":"e.test","settings":{"custom_rules": {"k\u00e9": ["\/x<", "\u0041"]}}}])",
       R"([{"domain":"e.test","subdomain":null,"ip":null,"tag":null,"settings":{"rulesets":null,)"
       R"("rules":null,"loadbalancer":)" +
           kDefaultLoadBalancer + R"(,"custom_rules":{"k\u00e9":["\/x\u003c","\u0041"]}}}])"},
      {"custom rules of a server's websites", "/v1.0/server/1",
       R"({"id":"1","website":[{"domain":"e.test","settings":{"custom_rules":["\uFFFD\"&"]}}]})",
       R"({"id":"1","user_id":"","ip":null,"website":[{"domain":"e.test","subdomain":null,)"
       R"("ip":null,"tag":null,"settings":{"rulesets":null,"rules":null,"loadbalancer":)" +
           kDefaultLoadBalancer + R"(,"custom_rules":["\uFFFD\"\u0026"]}}]})"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, CannedResponse{200, kJson, c.upstream_body});
    EXPECT_EQ(res.status, 200u) << c.name;
    EXPECT_EQ(res.body, c.client_body) << c.name;
    // The length has to be worked out again after re-encoding: {"ID":"7"} comes in with 10 bytes
    // and leaves with 24.
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size())) << c.name;
    EXPECT_EQ(res.header("Content-Type"), "application/json") << c.name;
  }
}

TEST_F(PassThroughTest, OtherRepliesPassUnchanged) {
  // Re-encoding would show here: Extra is an unexpected member, and 1.0 could come back in another
  // form.
  const std::string not_found = R"({"error":"no such device","Extra":[1.0]})";
  auto res = get("/v1.0/device/9", CannedResponse{404, kJson, not_found});
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, not_found);

  // An empty body is not valid JSON, yet with status 200 it must pass as empty and not become a
  // 400, whether it is sent with a length or in chunks.
  for (bool chunked : {false, true}) {
    res = get("/v1.0/device/9", CannedResponse{200, kJson, "", false, chunked});
    EXPECT_EQ(res.status, 200u) << chunked;
    EXPECT_EQ(res.body, "") << chunked;
  }
}

// The upstream answers 200 in every case; the gateway replaces that with its own error because the
// body does not fit the record. Only the start of the error is compared, as the rest of the
// message differs by cause.
TEST_F(PassThroughTest, UndecodableRepliesBecomeTheJsonError400) {
  struct Case {
    std::string name, target;
    CannedResponse reply;
    Headers extra;
  };
  const std::vector<Case> cases = {
      {"object where a list is expected", "/v1.0/server", {200, kJson, R"({"id":"1"})"}, {}},
      {"not JSON", "/v1.0/user/1", {200, kJson, "<html>"}, {}},
      {"wrong member type", "/v1.0/user/1", {200, kJson, R"({"id":7})"}, {}},
      {"trailing data", "/v1.0/user/1", {200, kJson, R"({"id":"7"} x)"}, {}},
      // The client asked for compression itself, so the body stays compressed.
      {"compressed for the client",
       "/v1.0/user/1",
       {200, kJson, R"({"id":"7"})", true},
       {{"Accept-Encoding", "gzip"}}},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, c.reply, c.extra);
    EXPECT_EQ(res.status, 400u) << c.name;
    EXPECT_EQ(res.body.rfind("{\"code\":400,\"message\":\"", 0), 0u) << c.name << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=UTF-8") << c.name;
  }
}

TEST_F(PassThroughTest, WebsitesShowTheirStoredLoadBalancerSettingsFetchedAtOnce) {
  // The stored options are the strings "1" and "0" and are the opposite of what the upstream will
  // send, so the checks below can tell which source won.
  redis_.run(
      {"SET", "ic:domain:a.test",
       R"({"domain":"a.test","options":{"force_https":"1","early_hints":"0"},"version":3})"});
  // An unreadable record must count as a missing one and must not spoil the whole list.
  redis_.run({"SET", "ic:domain:b.test", "not json"});
  const std::string website =
      R"({"domain":"%s","settings":{"loadbalancer":{"force_https":false,"early_hints":true}}})";
  auto site = [&](const std::string& domain) {
    std::string s = website;
    s.replace(s.find("%s"), 2, domain);
    return s;
  };

  auto res = get("/v1.0/website/a.test", CannedResponse{200, kJson, site("a.test")});
  EXPECT_NE(res.body.find("\"force_https\":true"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"early_hints\":false"), std::string::npos) << res.body;

  // Taken after the single-website request, so that its own lookup is not counted below.
  int64_t before = commands("mget") + commands("get");
  std::string list = "[";
  // Odd numbers give a.test 25 times, even ones 25 different names without a record; with b.test
  // added at the end the list holds 51 websites.
  for (int i = 0; i < 50; ++i) list += site(i % 2 ? "a.test" : "site" + std::to_string(i)) + ",";
  list += site("b.test") + "]";
  res = get("/v1.0/website", CannedResponse{200, kJson, list});
  EXPECT_EQ(res.status, 200u);
  // One command for 51 websites, whether it is a GET or an MGET; a lookup per website would raise
  // the sum with the length of the list.
  EXPECT_EQ(commands("mget") + commands("get") - before, 1);
  // a.test from the store; the others (missing or unreadable records) with the defaults,
  // which cache static files.
  auto count = [&](const std::string& text) {
    // Moving on by one character after each match finds the next occurrence and ends the loop at
    // npos.
    size_t pos = 0, n = 0;
    while ((pos = res.body.find(text, pos)) != std::string::npos) ++n, ++pos;
    return n;
  };
  // The stored record of a.test has no such option, and an option absent from a stored record
  // shows as false, not as the default true. The 26 others are the 25 names without a record plus
  // b.test.
  EXPECT_EQ(count("\"cache_static_files\":false"), 25u) << res.body;
  EXPECT_EQ(count("\"cache_static_files\":true"), 26u) << res.body;
}

}  // namespace
