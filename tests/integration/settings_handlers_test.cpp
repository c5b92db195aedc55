// The website settings routes through the built gateway, a real redis-server and a fake
// upstream: reads show the stored load-balancer settings, edits keep them from the upstream
// and store them (options, certificate, version, queue), and what each failure leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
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

// Drives reads and edits of one website's settings through a gateway placed between a real store
// and a fake upstream. A test resets the record and the queue, sets the upstream's reply, sends
// the request, then compares the client's reply with the stored record and the queue, and for
// edits also the body the upstream received. An edit is split in two: rulesets and rules go
// upstream, and once the upstream has accepted them the load-balancer part is merged into the
// record. Documents are compared as text, so member order and escapes count.
const std::string kKey = "k3y-0f-the-t3st";
const std::string kRecordKey = "ic:domain:example.com";
const std::string kSettingsPath = "/v1.0/website/example.com/settings";

// A record as the frontend nodes' side of the store may hold it: fields this system never
// fills, a certificate and a paused state must all survive an edit.
const std::string kStoredRecord =
    R"({"domain":"example.com","subdomains":["www"],"upstreams":["10.0.0.5"],)"
    R"("options":{"force_https":"1","certs_issuer":"1","webhook":"old"},"status":"online",)"
    R"("certificate":{"issuer":"custom","public":"PUB","private":"PRIV","csr":"",)"
    R"("last_updated":1700000000},"servers":["n1"],"early_hints_uris":["/a"],"version":3,)"
    R"("int_state":"paused","user_id":"u1"})";

// The upstream's settings document: its "loadbalancer" must never reach the client.
const std::string kUpstreamSettings =
    R"({"rulesets":{"joomla":false},"rules":{"humans":"allow"},)"
    R"("loadbalancer":{"force_https":false,"webhook":"upstream"},)"
    R"("custom_rules":[1, {"b" : "<x>"}],"extra":"x"})";

// What the client sees of the upstream's rulesets, rules and custom rules.
const std::string kUpstreamPart = R"("rulesets":{"joomla":false},"rules":{"humans":"allow"})";
// The upstream's custom rules come back without their spaces and with angle brackets escaped: the
// reply is written anew, not copied, so the expected text differs from what the upstream sent.
const std::string kCustomRules = R"("custom_rules":[1,{"b":"\u003cx\u003e"}])";

// Shown when the website has no record. Once a record exists, options missing from it read as
// false or empty instead, so the two cases cannot share their expected text.
const std::string kDefaultLoadBalancer =
    R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
    R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":false,)"
    R"("ddos_protection_advanced":false,"vantorix_protection":true,"certs_issuer":"letsencrypt",)"
    R"("force_subdomains_redirect":true,"early_hints":false,"webhook":""})";

// The client's load-balancer part without its certificate, and the option map it becomes.
const std::string kClientLoadBalancer =
    R"({"upstreams_use_https":true,"enable_http3":false,"force_https":false,)"
    R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":true,)"
    R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"%ISSUER%",)"
    R"("force_subdomains_redirect":false,"early_hints":true,"webhook":"https://h/?a=1\u0026b=2")";
// The option map holds switches as "1" or "0" and the issuer as a code. In the edits below
// "zerossl" pairs with "1", and an empty issuer sent along with a certificate pairs with "3". Keys
// are in alphabetical order, unlike those of the client's part.
const std::string kClientOptions =
    R"({"cache_dynamic_pages":"0","cache_static_files":"1","certs_issuer":"%CODE%",)"
    R"("ddos_protection":"1","ddos_protection_advanced":"0","early_hints":"1",)"
    R"("enable_http3":"0","force_https":"0","force_subdomains_redirect":"0",)"
    R"("upstreams_use_https":"1","vantorix_protection":"0","webhook":"https://h/?a=1\u0026b=2"})";

// The search continues after the inserted text, so a replacement that contains the searched text
// is not replaced again. The searched text must not be empty: it would be found at each position
// and the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The stored record as the edit leaves it, with its options and certificate.
std::string edited_record(const std::string& options, const std::string& certificate) {
  // The version goes from 3 to 4, and members the edit does not carry, such as the paused state,
  // the servers and the early hints, must come back unchanged. Both arguments are JSON text,
  // pasted in without quotes.
  return R"({"domain":"example.com","subdomains":["www"],"upstreams":["10.0.0.5"],"options":)" +
         options + R"(,"status":"online","certificate":)" + certificate +
         R"(,"servers":["n1"],"early_hints_uris":["/a"],"version":4,"int_state":"paused",)"
         R"("user_id":"u1"})";
}

std::string error_reply(unsigned code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SettingsHandlersTest : public ::testing::Test {
 protected:
  SettingsHandlersTest() { redis_.run({"HSET", "settings", "api-key", kKey}); }

  Gateway& gateway() {
    if (!gateway_) gateway_ = std::make_unique<Gateway>(redis_.address(), upstream_.base_url());
    return *gateway_;
  }

  // The store as a test starts it: the record (or none) and an empty queue.
  void reset_store(const std::optional<std::string>& record) {
    // Both keys go together because a save writes both; a queue entry left from an earlier row
    // would pass for a new one. The upstream's list of requests is not cleared.
    redis_.run({"DEL", kRecordKey, "website_queue"});
    if (record) redis_.run({"SET", kRecordKey, *record});
  }
  std::vector<std::string> queue() const {
    std::vector<std::string> out;
    for (const auto& e : redis_.command({"LRANGE", "website_queue", "0", "-1"}).elements) {
      out.push_back(e.str);
    }
    return out;
  }

  testing_support::HttpResponse edit(const std::string& content_type, const std::string& body) {
    Headers headers = {{"Authorization", "Bearer " + kKey}, {"Content-Type", content_type}};
    return gateway().request("PUT", kSettingsPath, headers, body);
  }

  // Lines of the gateway's log without their time prefix.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::string log = gateway().log();
    for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
      // Skips a 20-character prefix, so a line of 50 characters yields 30. Lines must be at least
      // that long, or the subtraction wraps round. Text after the last newline is left out, which
      // keeps a half-written line from being counted.
      lines.push_back(log.substr(pos + 20, end - pos - 20));
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the gateway ends before the upstream and the store
  // it talks to; keep gateway_ declared last.
  RedisServer redis_;
  FakeUpstream upstream_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(SettingsHandlersTest, ReadShowsTheStoredLoadBalancerSettings) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    CannedResponse upstream;
    unsigned status;
    std::string body;
  };
  const CannedResponse ok{200, {{"Content-Type", "application/json"}}, kUpstreamSettings};
  // With a record, force_https "1" reads as true and issuer code "1" as "zerossl", and the
  // certificate is shown without its csr and last_updated. The last two rows show that a 200 whose
  // body is not JSON becomes a 400 from the gateway.
  const std::vector<Case> cases = {
      {"no stored record: the defaults", std::nullopt, ok, 200,
       "{" + kUpstreamPart + R"(,"loadbalancer":)" + kDefaultLoadBalancer + "," + kCustomRules +
           "}"},
      {"stored record: its options and certificate", kStoredRecord, ok, 200,
       "{" + kUpstreamPart +
           R"(,"loadbalancer":{"upstreams_use_https":false,"enable_http3":false,)"
           R"("force_https":true,"cache_static_files":false,"cache_dynamic_pages":false,)"
           R"("ddos_protection":false,"ddos_protection_advanced":false,)"
           R"("vantorix_protection":false,"certs_issuer":"zerossl",)"
           R"("force_subdomains_redirect":false,"early_hints":false,"webhook":"old",)"
           R"("certificate":{"issuer":"custom","public":"PUB","private":"PRIV"}},)" +
           kCustomRules + "}"},
      {"upstream refuses: its reply unchanged",
       kStoredRecord,
       {404, {{"Content-Type", "application/json"}}, R"({"error" : "no such website"})"},
       404,
       R"({"error" : "no such website"})"},
      {"not JSON",
       std::nullopt,
       {200, {}, "<html>"},
       400,
       error_reply(400, "invalid character '\\u003c' looking for beginning of value")},
      {"empty body",
       std::nullopt,
       {200, {}, ""},
       400,
       error_reply(400, "unexpected end of JSON input")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store(c.stored);
    upstream_.respond(c.upstream);
    auto res = gateway().request("GET", kSettingsPath, {{"Authorization", "Bearer " + kKey}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
    // A read must not write: the record keeps its text and version, or stays absent even when
    // defaults were shown for it.
    EXPECT_EQ(redis_.run({"GET", kRecordKey}), c.stored.value_or("(nil)"));
    EXPECT_TRUE(queue().empty());
  }
}

TEST_F(SettingsHandlersTest, EditStoresTheLoadBalancerPartAndKeepsItFromTheUpstream) {
  struct Case {
    std::string name;
    std::string sent_load_balancer;  // the client's "loadbalancer" member, "" for none
    std::string stored_options;
    std::string stored_certificate;  // with "T" for the time of the edit
    std::string reply_load_balancer;
  };
  const std::string stored_certificate =
      R"({"issuer":"custom","public":"PUB","private":"PRIV","csr":"","last_updated":1700000000})";
  const std::string shown_stored_certificate =
      R"("certificate":{"issuer":"custom","public":"PUB","private":"PRIV"})";
  const std::string sent_certificate =
      R"("certificate":{"issuer":"mine","public":"P2","private":"K2"})";
  // The client's part lacks its closing brace so that a row can add a certificate before closing
  // it. Without a certificate the stored one stays, last_updated included; with one, the time is
  // new. Leaving the whole part out empties the options, keeps the certificate and drops the part
  // from the reply, although the upstream sent one.
  const std::vector<Case> cases = {
      {"without a certificate: the stored one stays and is shown",
       replace_all(kClientLoadBalancer, "%ISSUER%", "zerossl") + "}",
       replace_all(kClientOptions, "%CODE%", "1"), stored_certificate,
       replace_all(kClientLoadBalancer, "%ISSUER%", "zerossl") + "," + shown_stored_certificate +
           "}"},
      {"with a certificate: it replaces the stored one",
       replace_all(kClientLoadBalancer, "%ISSUER%", "") + "," + sent_certificate + "}",
       replace_all(kClientOptions, "%CODE%", "3"),
       R"({"issuer":"mine","public":"P2","private":"K2","csr":"","last_updated":T})",
       replace_all(kClientLoadBalancer, "%ISSUER%", "") + "," + sent_certificate + "}"},
      {"without a load-balancer part: no options, the certificate stays", "", "{}",
       stored_certificate, ""},
  };
  upstream_.respond(CannedResponse{200, {{"Content-Type", "application/json"}}, kUpstreamSettings});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_store(kStoredRecord);
    // "unknown" and the absent "rules" probe the rewriting: the first must not reach the upstream,
    // the second must arrive as null.
    std::string body = R"({"rulesets":{"wordpress":true},"unknown":1)";
    if (!c.sent_load_balancer.empty()) body += R"(,"loadbalancer":)" + c.sent_load_balancer;
    body += "}";
    size_t seen = upstream_.request_count();
    std::int64_t before = unix_now();
    auto res = edit("application/json", body);
    std::int64_t after = unix_now();

    std::string shown = "{" + kUpstreamPart;
    if (!c.reply_load_balancer.empty()) shown += R"(,"loadbalancer":)" + c.reply_load_balancer;
    shown += "," + kCustomRules + "}";
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, shown);
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));

    ASSERT_EQ(upstream_.request_count(), seen + 1);
    auto got = upstream_.requests().back();
    EXPECT_EQ(got.body, R"({"rulesets":{"wordpress":true},"rules":null})");
    EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));

    std::string stored = redis_.run({"GET", kRecordKey});
    std::smatch taken;
    // The time of a new certificate cannot be known beforehand, so it is checked against the clock
    // readings around the request and replaced by T to make the record comparable. The old
    // 1700000000 is left as it is: if the edit should have replaced it, the comparison below
    // fails.
    if (std::regex_search(stored, taken, std::regex(R"("last_updated":(\d+)\})")) &&
        taken[1] != "1700000000") {
      std::int64_t at = std::stoll(taken[1]);
      EXPECT_TRUE(before <= at && at <= after) << at;
      stored = replace_all(stored, taken[1], "T");
    }
    EXPECT_EQ(stored, edited_record(c.stored_options, c.stored_certificate));
    EXPECT_EQ(queue(), std::vector<std::string>{"example.com"});
  }
}

TEST_F(SettingsHandlersTest, EditFailuresLeaveTheStoreAsItWas) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::string content_type;
    std::string body;
    CannedResponse upstream;
    unsigned status;
    std::string reply;      // the body; for a 400 the error reply's message
    std::string forwarded;  // the body the upstream receives
    std::string logged;     // a line the hooks write before the request's own lines, or ""
  };
  const CannedResponse ok{200, {{"Content-Type", "application/json"}}, kUpstreamSettings};
  const std::string sent = R"({"rules":{"humans":"block"},"loadbalancer":{"force_https":true}})";
  const std::string stripped = R"({"rulesets":null,"rules":{"humans":"block"}})";
  const std::string undecodable = R"({"rules":{"humans":1},"loadbalancer":{"force_https":true}})";
  const std::string not_found = "original website payload not found in request context";
  // Even in the rows that fail, the body was sent on first: the record is needed only after the
  // upstream has answered, so a missing or unreadable one is noticed when the upstream has already
  // received the edit. With a charset the edit is not split: the load-balancer part goes upstream
  // too, and the reply carries the upstream's webhook, with absent switches as false.
  const std::vector<Case> cases = {
      {"upstream refuses",
       kStoredRecord,
       "application/json",
       sent,
       {409, {{"Content-Type", "application/json"}}, R"({"error": "busy"})"},
       409,
       R"({"error": "busy"})",
       stripped,
       ""},
      {"no stored record", std::nullopt, "application/json", sent, ok, 400, "redis: nil", stripped,
       ""},
      {"stored record unreadable", "[", "application/json", sent, ok, 400,
       "unexpected end of JSON input", stripped, ""},
      {"empty upstream reply",
       kStoredRecord,
       "application/json",
       sent,
       {200, {}, ""},
       400,
       "unexpected end of JSON input",
       stripped,
       ""},
      // A body that does not decode still reaches the upstream whole, so the upstream judges
      // it; nothing was kept for the response hook.
      {"body that does not decode", kStoredRecord, "application/json", undecodable, ok, 400,
       not_found, undecodable,
       "json: cannot unmarshal number into Go struct field WebsiteSettings.rules of type string"},
      {"empty body", kStoredRecord, "application/json", "", ok, 400, not_found, "",
       "unexpected end of JSON input"},
      {"JSON with a charset: a plain pass-through", kStoredRecord,
       "application/json; charset=UTF-8", sent, ok, 200,
       R"({"rulesets":{"joomla":false},"rules":{"humans":"allow"},)"
       R"("loadbalancer":{"upstreams_use_https":false,"enable_http3":false,"force_https":false,)"
       R"("cache_static_files":false,"cache_dynamic_pages":false,"ddos_protection":false,)"
       R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"",)"
       R"("force_subdomains_redirect":false,"early_hints":false,"webhook":"upstream"},)" +
           kCustomRules + "}",
       sent, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    reset_store(c.stored);
    upstream_.respond(c.upstream);
    // The log covers the gateway's whole life, so the lines already there are counted and skipped
    // later. This works because the previous row waited for its own last line.
    size_t lines_before = log_lines().size();
    // The query tells this request's log line from the others'.
    const std::string target = kSettingsPath + "?case=" + std::to_string(i);
    Headers headers = {{"Authorization", "Bearer " + kKey}, {"Content-Type", c.content_type}};
    auto res = gateway().request("PUT", target, headers, c.body);

    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.status == 400 ? error_reply(400, c.reply) : c.reply);
    ASSERT_FALSE(upstream_.requests().empty());
    EXPECT_EQ(upstream_.requests().back().body, c.forwarded);
    EXPECT_EQ(redis_.run({"GET", kRecordKey}), c.stored.value_or("(nil)"));
    EXPECT_TRUE(queue().empty());

    // The reply can arrive before its log line is written, so the test waits for that line, the
    // last one of the request. The space after the target ends the number, so case=1 would not
    // match case=10.
    ASSERT_TRUE(gateway().wait_for_log(target + " "));
    auto lines = log_lines();
    std::vector<std::string> mine(lines.begin() + static_cast<long>(lines_before), lines.end());
    std::vector<std::string> expected;
    if (!c.logged.empty()) expected.push_back(c.logged);
    if (c.status == 400) expected.push_back("Error 400: " + c.reply);
    // One line more than expected: the request's own, written last. The check is fatal because the
    // loop below indexes mine by the size of expected.
    ASSERT_EQ(mine.size(), expected.size() + 1);
    for (size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(mine[j], expected[j]);
    EXPECT_TRUE(mine.back().starts_with("[EditWebsiteSettings] ")) << mine.back();
  }
}

}  // namespace
