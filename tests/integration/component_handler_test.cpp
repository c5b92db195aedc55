// Component assignment through the built gateway, a real redis-server and a fake upstream:
// the components' features applied to the stored settings, the write-back through our own
// EditWebsite route (its request-log line before the assignment's), and the replies when
// the assignment or the write-back is refused.
#include <gtest/gtest.h>

#include <mutex>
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
using testing_support::RecordedRequest;
using testing_support::RedisServer;

// Stored as the gateway's api-key and sent by kAuth, and also searched for in the log, so it must
// not be a text that could turn up there by chance.
const std::string kKey = "k3y-0f-the-t3st";
const Headers kAuth = {{"Authorization", "Bearer " + kKey}};
const std::string kAssignBody = R"({"components":["c1","c2"]})";

// Version 2 is what makes a successful write-back save version 3. The options name only five
// switches; the ones missing here come out as "0" in the saved record, not as the defaults of a
// website without a record.
const std::string kStoredRecord =
    R"({"domain":"example.com","subdomains":null,"upstreams":["10.0.0.5"],)"
    R"("options":{"cache_static_files":"1","force_https":"1","vantorix_protection":"1",)"
    R"("certs_issuer":"1","webhook":"w"},"status":"online","certificate":null,"servers":[],)"
    R"("early_hints_uris":null,"version":2,"int_state":"online"})";

// Two components whose features touch every kind of setting: per feature id the higher
// priority wins (f-https: "0" over "1"); unknown labels and non-boolean switch values change
// nothing.
const std::string kComponents = R"([
  {"component_id":"c1","label":"Basic","sku":"B","group_id":"g","group_label":"G","features":[
    {"feature_id":"f-status","label":"website_status","priority":1,"defaultValue":"paused"},
    {"feature_id":"f-wp","label":"wordpress","priority":1,"defaultValue":"True"},
    {"feature_id":"f-humans","label":"humans","priority":1,"defaultValue":"block"},
    {"feature_id":"f-https","label":"force_https","priority":1,"defaultValue":"1"},
    {"feature_id":"f-vp","label":"vantorix_protection","priority":9,"defaultValue":"0"}]},
  {"component_id":"c2","label":"Pro","sku":"P","group_id":"g","group_label":"G","features":[
    {"feature_id":"f-https","label":"force_https","priority":5,"defaultValue":"0"},
    {"feature_id":"f-h3","label":"enable_http3","priority":0,"defaultValue":"yes"}]}])";

// The option maps the edit route stores from the written-back load-balancer part.
const std::string kStoredOptionsAfterFeatures =
    R"({"cache_dynamic_pages":"0","cache_static_files":"1","certs_issuer":"1",)"
    R"("ddos_protection":"0","ddos_protection_advanced":"0","early_hints":"0",)"
    R"("enable_http3":"0","force_https":"0","force_subdomains_redirect":"0",)"
    R"("upstreams_use_https":"0","vantorix_protection":"1","webhook":"w"})";
// Differs from the map above in three values, which come from the defaults when no record is
// stored: certs_issuer "0", force_subdomains_redirect "1" and an empty webhook. In both maps
// force_https is "0" because priority 5 beats priority 1, and enable_http3 stays "0" because "yes"
// is not a boolean.
const std::string kDefaultOptionsAfterFeatures =
    R"({"cache_dynamic_pages":"0","cache_static_files":"1","certs_issuer":"0",)"
    R"("ddos_protection":"0","ddos_protection_advanced":"0","early_hints":"0",)"
    R"("enable_http3":"0","force_https":"0","force_subdomains_redirect":"1",)"
    R"("upstreams_use_https":"0","vantorix_protection":"1","webhook":""})";

std::string error_reply(unsigned code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
}

// The record that the edit route saves for the upstream's reply to the write-back.
std::string saved_record(const std::string& options, unsigned version) {
  // The options are inserted as raw JSON text and compared byte for byte, so their key order
  // matters. The upstreams and the status are fixed because they follow the "ip" and "status" of
  // kEditAccepted, not the stored record.
  return R"({"domain":"example.com","subdomains":null,"upstreams":["10.0.0.5"],"options":)" +
         options +
         R"(,"status":"paused","certificate":null,"servers":[],)"
         R"("early_hints_uris":null,"version":)" +
         std::to_string(version) + R"(,"int_state":"new"})";
}

// Scripts both sides of an assignment: answer() sets what the upstream says to the assignment and
// to the edit, the store holds the record and the key, and gateway() starts the process under
// test. A test calls answer() before its request, since the default replies are empty.
class ComponentHandlerTest : public ::testing::Test {
 protected:
  ComponentHandlerTest() {
    redis_.run({"HSET", "settings", "api-key", kKey});
    // Like a real upstream, the fake compresses whenever the request allows it.
    upstream_.respond([this](const RecordedRequest& req) {
      // Replies are served while the test thread may be in answer(), so both take the mutex.
      std::lock_guard lock(mutex_);
      // The reply is a copy, so setting gzip on it below leaves the scripted answer as it was for
      // the next request.
      CannedResponse reply = req.target.ends_with("/component") ? assign_reply_ : edit_reply_;
      // Swaps the key while the assignment is in flight: the client's request has already passed
      // authentication with the old key, but the write-back still carries that key and gets 403
      // before the edit reaches the upstream.
      if (req.target.ends_with("/component") && change_key_) {
        redis_.run({"HSET", "settings", "api-key", "another-key"});
      }
      reply.gzip = req.header("Accept-Encoding").find("gzip") != std::string::npos;
      return reply;
    });
  }

  // Starts the gateway on the first call and returns the same one afterwards. The env counts only
  // at that start; a test that wants another must reset gateway_ first.
  Gateway& gateway(Gateway::Env env = {}) {
    if (!gateway_) {
      gateway_ = std::make_unique<Gateway>(redis_.address(), upstream_.base_url(), env);
    }
    return *gateway_;
  }

  // Replaces all three settings under one lock, so no request sees a mix of two cases. Leaving out
  // change_key turns off a key change set earlier.
  void answer(CannedResponse assign, CannedResponse edit, bool change_key = false) {
    std::lock_guard lock(mutex_);
    assign_reply_ = std::move(assign);
    edit_reply_ = std::move(edit);
    change_key_ = change_key;
  }

  // Lines of the gateway's log without their time prefix.
  std::vector<std::string> log_lines() {
    // Cuts 20 characters, the time prefix with its space, from each line: a 50-character line
    // yields its last 30. Every line must be at least that long. Text after the last newline is
    // left out, so a line still being written is not returned.
    std::vector<std::string> lines;
    std::string log = gateway().log();
    for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
      lines.push_back(log.substr(pos + 20, end - pos - 20));
    }
    return lines;
  }

  RedisServer redis_;
  FakeUpstream upstream_;
  // Declared after the two servers whose addresses it is started with, so it is destroyed before
  // them.
  std::unique_ptr<Gateway> gateway_;
  std::mutex mutex_;
  CannedResponse assign_reply_;
  CannedResponse edit_reply_;
  bool change_key_ = false;
};

// The reply the edit route turns into the saved record: "ip" becomes "upstreams", and "paused"
// becomes the status even when the write-back sent none.
const CannedResponse kEditAccepted{
    200,
    {{"Content-Type", "application/json"}},
    R"({"domain":"example.com","status":"paused","ip":["10.0.0.5"]})"};

TEST_F(ComponentHandlerTest, AppliesTheFeaturesAndWritesTheWebsiteBackThroughEditWebsite) {
  struct Case {
    std::string name;
    Gateway::Env env;
  };
  // ZENFA_LISTEN is read at each assignment; an address without a host means our loopback.
  const std::vector<Case> cases = {
      {"listening on every address", {{"ZENFA_LISTEN", ":{port}"}}},
      {"listening on one address", {{"ZENFA_LISTEN", "127.0.0.1:{port}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, gateway(c.env) would return the previous case's process with its old listen
    // address, and the log would hold more than the three lines expected below.
    gateway_.reset();
    // The redis server outlives the cases, so an entry left by the first would show up in the
    // second's queue.
    redis_.run({"DEL", "website_queue"});
    // Puts the record back to version 2; the previous case left it at version 3.
    redis_.run({"SET", "ic:domain:example.com", kStoredRecord});
    answer({200, {{"Content-Type", "application/json"}}, kComponents}, kEditAccepted);
    // The upstream's list of requests grows over the cases: the second starts with 2 seen and
    // finds its own at indexes 2 and 3.
    size_t seen = upstream_.request_count();

    auto res =
        gateway(c.env).request("PUT", "/v1.0/website/example.com/component", kAuth, kAssignBody);
    EXPECT_EQ(res.status, 204u);
    EXPECT_EQ(res.body, "");

    auto got = upstream_.requests();
    ASSERT_EQ(got.size(), seen + 2);
    EXPECT_EQ(got[seen].target, "/v1.0/website/example.com/component");
    EXPECT_EQ(got[seen].body, kAssignBody);
    const RecordedRequest& edit = got[seen + 1];
    EXPECT_EQ(edit.method, "PUT");
    EXPECT_EQ(edit.target, "/v1.0/website/example.com");
    EXPECT_EQ(edit.header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(edit.header("Content-Type"), "application/json");
    // The edit route withholds the load-balancer part; the status, rulesets and rules that
    // the features set reach the upstream.
    EXPECT_EQ(edit.body,
              R"({"domain":"example.com","subdomain":null,"ip":null,"tag":null,"status":"paused",)"
              R"("settings":{"rulesets":{"wordpress":true},"rules":{"humans":"block"}}})");
    // ... and the switches reach the store through the edit route's save.
    EXPECT_EQ(redis_.run({"GET", "ic:domain:example.com"}),
              saved_record(kStoredOptionsAfterFeatures, 3));
    EXPECT_EQ(redis_.run({"LRANGE", "website_queue", "0", "-1"}), "example.com");

    // Waits for the line expected last, so that the count below is not taken too early.
    ASSERT_TRUE(gateway().wait_for_log("[AssignWebsiteComponent]"));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    // The edit runs inside the assignment and so finishes and logs first. Its port and duration
    // vary, hence the pattern; the loopback address fits a request the gateway made to itself.
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(R"(\[EditWebsite\] 127\.0\.0\.1:\d+ PUT /v1\.0/website/example\.com \d+ ms)")))
        << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex(R"(\[AssignWebsiteComponent\] 127\.0\.0\.1:\d+ PUT )"
                                              R"(/v1\.0/website/example\.com/component \d+ ms)")))
        << lines[2];
    EXPECT_EQ(gateway().log().find(kKey), std::string::npos);
  }
}

// One gateway serves all the cases, since only the store and the upstream's answers change. A
// refused assignment passes on the upstream's status and body unchanged, down to the spaces in the
// 422 body, while a failed write-back becomes a 400 that names the status it got.
TEST_F(ComponentHandlerTest, RepliesToEachOutcome) {
  struct Case {
    std::string name;
    // With no value the record is absent when the request comes, and a successful save then starts
    // at version 1.
    std::optional<std::string> stored;
    CannedResponse assign;
    CannedResponse edit;
    bool change_key;
    unsigned status;
    std::string body;
    std::optional<std::string> written_back;  // the body the upstream's edit receives
    std::string saved;                        // the record afterwards, "(nil)" for none
  };
  const Headers json = {{"Content-Type", "application/json"}};
  // Has no "status" and null rulesets and rules, because no feature set them. The saved status is
  // still "paused", taken from the upstream's reply.
  const std::string untouched = R"({"domain":"example.com","subdomain":null,"ip":null,)"
                                R"("tag":null,"settings":{"rulesets":null,"rules":null}})";
  const std::vector<Case> cases = {
      {"assignment refused",
       kStoredRecord,
       {422, json, R"({"error" : "no"})"},
       kEditAccepted,
       false,
       422,
       R"({"error" : "no"})",
       std::nullopt,
       kStoredRecord},
      {"assignment reply not JSON",
       kStoredRecord,
       {200, {}, "<html>"},
       kEditAccepted,
       false,
       400,
       error_reply(400, "invalid character '\\u003c' looking for beginning of value"),
       std::nullopt,
       kStoredRecord},
      {"no components: the settings written back as stored",
       kStoredRecord,
       {200, json, "[]"},
       kEditAccepted,
       false,
       204,
       "",
       untouched,
       saved_record(R"({"cache_dynamic_pages":"0","cache_static_files":"1","certs_issuer":"1",)"
                    R"("ddos_protection":"0","ddos_protection_advanced":"0","early_hints":"0",)"
                    R"("enable_http3":"0","force_https":"1","force_subdomains_redirect":"0",)"
                    R"("upstreams_use_https":"0","vantorix_protection":"1","webhook":"w"})",
                    3)},
      {"null components",
       kStoredRecord,
       {200, json, "null"},
       kEditAccepted,
       false,
       204,
       "",
       untouched,
       saved_record(R"({"cache_dynamic_pages":"0","cache_static_files":"1","certs_issuer":"1",)"
                    R"("ddos_protection":"0","ddos_protection_advanced":"0","early_hints":"0",)"
                    R"("enable_http3":"0","force_https":"1","force_subdomains_redirect":"0",)"
                    R"("upstreams_use_https":"0","vantorix_protection":"1","webhook":"w"})",
                    3)},
      {"no stored record: the defaults with the features",
       std::nullopt,
       {200, json, kComponents},
       kEditAccepted,
       false,
       204,
       "",
       R"({"domain":"example.com","subdomain":null,"ip":null,"tag":null,"status":"paused",)"
       R"("settings":{"rulesets":{"wordpress":true},"rules":{"humans":"block"}}})",
       saved_record(kDefaultOptionsAfterFeatures, 1)},
      {"write-back refused by the upstream",
       kStoredRecord,
       {200, json, kComponents},
       {500, json, R"({"error":"down"})"},
       false,
       400,
       error_reply(400, "failed to update website: 500"),
       R"({"domain":"example.com","subdomain":null,"ip":null,"tag":null,"status":"paused",)"
       R"("settings":{"rulesets":{"wordpress":true},"rules":{"humans":"block"}}})",
       kStoredRecord},
      {"write-back refused by authentication",
       kStoredRecord,
       {200, json, kComponents},
       kEditAccepted,
       true,
       400,
       error_reply(400, "failed to update website: 403"),
       std::nullopt,
       kStoredRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the key that a change_key case replaces, so the cases can stand in any order.
    redis_.run({"HSET", "settings", "api-key", kKey});
    redis_.run({"DEL", "website_queue", "ic:domain:example.com"});
    if (c.stored) redis_.run({"SET", "ic:domain:example.com", *c.stored});
    answer(c.assign, c.edit, c.change_key);
    size_t seen = upstream_.request_count();

    auto res = gateway().request("PUT", "/v1.0/website/example.com/component", kAuth, kAssignBody);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    auto got = upstream_.requests();
    // The assignment always reaches the upstream; a second request is there only if the write-back
    // got past the edit route's authentication. The edit comes after the assignment, so it is the
    // last one recorded.
    ASSERT_EQ(got.size(), seen + (c.written_back ? 2 : 1));
    if (c.written_back) {
      EXPECT_EQ(got.back().body, *c.written_back);
    }
    // For the refused cases this is kStoredRecord byte for byte, which shows that a failure leaves
    // the record, version included, as it was.
    EXPECT_EQ(redis_.run({"GET", "ic:domain:example.com"}), c.saved);
  }
}

}  // namespace
