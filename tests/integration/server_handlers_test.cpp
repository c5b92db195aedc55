// The server routes with hooks (AddWebsiteToServer, EditServer, RemoveWebsiteFromServer)
// through the built gateway: form payload checks, the websites of a server reply mirrored
// into the store, and the replies that are not mirrored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/integration/store_fixture.h"

namespace {

using namespace handler_tests;

// Sends requests for the server routes through the gateway and checks what comes out: the client's
// reply, the request that reached the upstream, the stored records and the queue. A test sets the
// upstream's reply, and any records it needs, before it sends. Form payloads are checked against
// two cluster sets before they are forwarded; the websites in a successful reply are then merged
// with their stored options, saved and queued one by one. Counters and store contents build up
// within a test, so tables compare differences or depend on the order of their rows.
class ServerHandlersTest : public StoreFixture {};

TEST_F(ServerHandlersTest, FormPayloadsAreCheckedBeforeForwarding) {
  // One set for each address family. Without these members the lookups would find nothing, and the
  // rows that expect a cluster address refusal would be forwarded.
  redis_.run({"SADD", "settings:cluster:ipv4", "10.0.0.5"});
  redis_.run({"SADD", "settings:cluster:ipv6", "2001:db8::5"});
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, R"({"id":"s1"})"});
  // The refusal quotes the content type as received, parameters included, in front of this tail;
  // an empty type leaves nothing between the colon and the comma.
  const std::string expected = ", expected application/x-www-form-urlencoded";
  struct Case {
    std::string method, target, content_type, body;
    std::string refusal;  // the 409 message (JSON-escaped); empty: forwarded
    int64_t lookups;      // SISMEMBER commands sent
  };
  const std::vector<Case> cases = {
      {"POST", "/v1.0/server/s1", "", "ip=10.0.0.1", "invalid content type: " + expected, 0},
      {"PUT", "/v1.0/server/s1", kForm + "; charset=utf-8", "ip=10.0.0.1",
       "invalid content type: " + kForm + "; charset=utf-8" + expected, 0},
      {"POST", "/v1.0/server/s1", kJson, R"({"ip":["10.0.0.1"]})",
       "invalid content type: application/json" + expected, 0},
      // The first address is looked up in both sets before the second is refused.
      {"POST", "/v1.0/server/s1", kForm, "ip=10.0.0.1,127.0.0.1",
       "upstream IP 127.0.0.1 cannot be a loopback address", 2},
      {"PUT", "/v1.0/server/s1?ip=127.0.0.2", kForm, "name=x",
       "upstream IP 127.0.0.2 cannot be a loopback address", 0},
      {"POST", "/v1.0/server/s1", kForm, "ip=%3A%3A1",
       "upstream IP ::1 cannot be a loopback address", 0},
      {"POST", "/v1.0/server/s1", kForm, "ip=%5B%3A%3A1%5D%3A8080",
       "upstream IP [::1]:8080 cannot be a loopback address", 0},
      // The IPv6 set is asked only when the IPv4 set said no.
      {"POST", "/v1.0/server/s1", kForm, "ip=10.0.0.5%3A8080",
       "upstream IP 10.0.0.5:8080 cannot be a quillstead address", 1},
      {"POST", "/v1.0/server/s1", kForm, "ip=%5B2001%3Adb8%3A%3A5%5D%3A443",
       "upstream IP [2001:db8::5]:443 cannot be a quillstead address", 2},
      {"POST", "/v1.0/server/s1", kForm, "ip=2001%3Adb8%3A%3A5",
       "upstream IP 2001:db8::5 cannot be a quillstead address", 2},
      // Other spellings: loopback by some reading refused at once; a cluster address in
      // another form found after the address as sent and its other readings.
      {"POST", "/v1.0/server/s1", kForm, "ip=10.0.0.1,2130706433",
       "upstream IP 2130706433 cannot be a loopback address", 2},
      {"PUT", "/v1.0/server/s1", kForm, "ip=%3A%3Affff%3A127.0.0.1",
       "upstream IP ::ffff:127.0.0.1 cannot be a loopback address", 0},
      {"POST", "/v1.0/server/s1", kForm, "ip=0.0.0.0%3A80",
       "upstream IP 0.0.0.0:80 cannot be a loopback address", 0},
      {"POST", "/v1.0/server/s1", kForm, "ip=LOCALHOST",
       "upstream IP LOCALHOST cannot be a loopback address", 0},
      {"POST", "/v1.0/server/s1", kForm, "ip=010.0.0.5%3A80",
       "upstream IP 010.0.0.5:80 cannot be a quillstead address", 3},
      {"POST", "/v1.0/server/s1", kForm, "ip=%5B2001%3ADB8%3A0%3A%3A5%5D%3A443",
       "upstream IP [2001:DB8:0::5]:443 cannot be a quillstead address", 3},
      // No address at all: a name cannot end in a number.
      {"POST", "/v1.0/server/s1", kForm, "ip=10.0.0.1,1270.0.0.1",
       "upstream IP 1270.0.0.1 cannot be a reserved or malformed address", 2},
      {"POST", "/v1.0/server/s1", kForm, "ip=10.0.0.1,a%22b",
       "invalid IP address format: 10.0.0.1,a\\\"b", 0},
      {"POST", "/v1.0/server/s1", kForm, "ip=10.0.0.1;x=1", "invalid semicolon separator in query",
       0},
      {"POST", "/v1.0/server/s1", kForm, "ip=" + std::string(10 << 20, '1'), "http: POST too large",
       0},
      // Every "ip" value counts, the query's too, after the body's first.
      {"POST", "/v1.0/server/s1?ip=127.0.0.1", kForm, "ip=10.0.0.8",
       "upstream IP 127.0.0.1 cannot be a loopback address", 2},
      {"PUT", "/v1.0/server/s1", kForm, "ip=10.0.0.8&ip=10.0.0.5",
       "upstream IP 10.0.0.5 cannot be a quillstead address", 3},
      // Accepted: forwarded as the client sent it.
      {"POST", "/v1.0/server/s1?ip=10.0.0.7", kForm, "ip=10.0.0.8", "", 4},
      {"PUT", "/v1.0/server/s1", kForm, "ip=10.0.0.9,+10.0.0.8,10.0.0.9", "", 4},
      {"POST", "/v1.0/server/s1", kForm, "name=x&ip=", "", 0},
  };
  for (const auto& c : cases) {
    // The body is cut to 60 characters because one row carries more than 10 MiB, which would flood
    // the failure output.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    size_t forwarded = upstream_.request_count();
    int64_t before = commands("sismember");
    auto res = send(c.method, c.target, c.content_type, c.body);
    EXPECT_EQ(commands("sismember") - before, c.lookups);
    if (c.refusal.empty()) {
      EXPECT_EQ(res.status, 200u) << res.body;
      // Fatal on a mismatch, because requests().back() would otherwise be the request of an
      // earlier row.
      ASSERT_EQ(upstream_.request_count(), forwarded + 1);
      EXPECT_EQ(upstream_.requests().back().body, c.body);
    } else {
      EXPECT_EQ(res.status, 409u);
      EXPECT_EQ(res.body, json_error(409, c.refusal));
      EXPECT_EQ(upstream_.request_count(), forwarded);
    }
  }
}

// The two websites take both paths of the merge: a.com has a record, so its stored options win
// over the settings in the reply; b.com has none, so it starts from the default options at version
// 1.
TEST_F(ServerHandlersTest, ServerReplyWebsitesAreMirroredWithTheirStoredSettings) {
  redis_.run({"SET", "ic:domain:a.com",
              R"({"domain":"a.com","options":{"force_https":"0","webhook":"http://hook"},)"
              R"("status":"online","version":7})"});
  upstream_.respond(CannedResponse{
      200,
      {{"Content-Type", kJson}},
      R"({"id":"s1","user_id":"u1","ip":["10.0.0.9"],"extra":1,"website":[)"
      R"({"domain":"a.com","subdomain":["www.a.com"],"ip":["10.0.0.7"],"tag":["t"],)"
      R"("status":"online","user_id":"u1","settings":{"loadbalancer":{"force_https":true}}},)"
      R"({"domain":"b.com","ip":null,"status":"paused"}]})"});

  auto res = send("PUT", "/v1.0/server/s1", kForm, "ip=10.0.0.9");

  // The two stored options keep their values, and absent switches are written as "0" instead of
  // taking the defaults. certs_issuer is left out, as the record had none. Keys are in
  // alphabetical order, which matters because records are compared as text.
  const std::string a_options =
      R"({"cache_dynamic_pages":"0","cache_static_files":"0","ddos_protection":"0",)"
      R"("ddos_protection_advanced":"0","early_hints":"0","enable_http3":"0",)"
      R"("force_https":"0","force_subdomains_redirect":"0","upstreams_use_https":"0",)"
      R"("vantorix_protection":"0","webhook":"http://hook"})";
  // Version 7 becomes 8. Subdomains, addresses, status and user come from the reply under the
  // record's own names: "subdomain" is stored as "subdomains" and "ip" as "upstreams". The tag is
  // not stored.
  EXPECT_EQ(stored("a.com"),
            R"({"domain":"a.com","subdomains":["www.a.com"],"upstreams":["10.0.0.7"],"options":)" +
                a_options +
                R"(,"status":"online","certificate":null,"servers":[],"early_hints_uris":null,)"
                R"("version":8,"int_state":"new","user_id":"u1"})");
  // No user_id appears because the reply gives none for b.com; the server's own user_id is not
  // passed down to it.
  EXPECT_EQ(stored("b.com"),
            R"({"domain":"b.com","subdomains":null,"upstreams":null,"options":)" + kDefaultOptions +
                R"(,"status":"paused","certificate":null,"servers":[],"early_hints_uris":null,)"
                R"("version":1,"int_state":"new"})");
  // a.com is saved first, but the newest entry stands at the head of the queue, so the order of
  // the reply is reversed.
  EXPECT_EQ(queue(), (std::vector<std::string>{"b.com", "a.com"}));

  // The client sees the settings just stored, not the upstream's.
  const std::string a_lb =
      R"({"upstreams_use_https":false,"enable_http3":false,"force_https":false,)"
      R"("cache_static_files":false,"cache_dynamic_pages":false,"ddos_protection":false,)"
      R"("ddos_protection_advanced":false,"vantorix_protection":false,"certs_issuer":"",)"
      R"("force_subdomains_redirect":false,"early_hints":false,"webhook":"http://hook"})";
  const std::string default_lb =
      R"({"upstreams_use_https":false,"enable_http3":false,"force_https":true,)"
      R"("cache_static_files":true,"cache_dynamic_pages":false,"ddos_protection":false,)"
      R"("ddos_protection_advanced":false,"vantorix_protection":true,)"
      R"("certs_issuer":"letsencrypt","force_subdomains_redirect":true,"early_hints":false,)"
      R"("webhook":""})";
  EXPECT_EQ(res.status, 200u);
  // The reply is written anew from known fields, so the upstream's "extra" is gone, missing lists
  // become null, and rulesets and rules appear as null although neither website had them.
  EXPECT_EQ(res.body,
            R"({"id":"s1","user_id":"u1","ip":["10.0.0.9"],"website":[{"domain":"a.com",)"
            R"("subdomain":["www.a.com"],"user_id":"u1","ip":["10.0.0.7"],"tag":["t"],)"
            R"("status":"online","settings":{"rulesets":null,"rules":null,"loadbalancer":)" +
                a_lb +
                R"(}},{"domain":"b.com","subdomain":null,"ip":null,"tag":null,"status":"paused",)"
                R"("settings":{"rulesets":null,"rules":null,"loadbalancer":)" +
                default_lb + "}}]}");
  EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size()));
}

TEST_F(ServerHandlersTest, RepliesThatAreNotMirrored) {
  struct Case {
    std::string name;
    CannedResponse reply;
    Headers client_headers;
    unsigned status;
    std::string body;  // expected; empty: only the status is checked
  };
  const std::string not_found = R"({"error":"no such server"})";
  // An error status is handed on as it came; a success the gateway cannot use becomes a 400. In
  // the nameless row a.com is valid and comes first, so its absence from the store shows that the
  // list is checked before the first save.
  const std::vector<Case> cases = {
      {"error status passes unchanged",
       {404, {{"Content-Type", kJson}}, not_found},
       {},
       404,
       not_found},
      {"empty success body",
       {204, {}, ""},
       {},
       400,
       json_error(400, "unexpected end of JSON input")},
      {"reply still compressed for the client",
       {200, {{"Content-Type", kJson}}, R"({"id":"s1","website":[{"domain":"a.com"}]})", true},
       {{"Accept-Encoding", "gzip"}},
       400,
       ""},
      {"nameless website refused before anything is stored",
       {200, {}, R"({"id":"s1","website":[{"domain":"a.com"},{"status":"online"}]})"},
       {},
       400,
       json_error(400, "upstream reply holds a website without a domain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.respond(c.reply);
    Headers headers = {{"Authorization", "Bearer " + kKey}, {"Content-Type", kForm}};
    headers.insert(headers.end(), c.client_headers.begin(), c.client_headers.end());
    auto res = gateway_.request("POST", "/v1.0/server/s1", headers, "name=x");
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    // The store is not reset between rows, so a write by one row would also show in the rows after
    // it.
    EXPECT_EQ(stored("a.com"), "(nil)");
    EXPECT_TRUE(queue().empty());
  }
  // The decoder's text is logged before the error reply.
  EXPECT_TRUE(gateway_.wait_for_log("unexpected end of JSON input\n"));
}

// Websites are saved in reply order without a rollback: a.com stays stored and queued, b.com fails
// and c.com is not reached. A 400 here therefore does not mean an untouched store.
TEST_F(ServerHandlersTest, FailedSaveKeepsTheWebsitesBeforeIt) {
  redis_.run({"HSET", "ic:domain:b.com", "not", "a record"});  // GET of it fails
  upstream_.respond(CannedResponse{
      200,
      {},
      R"({"id":"s1","website":[{"domain":"a.com"},{"domain":"b.com"},{"domain":"c.com"}]})"});
  auto res = send("POST", "/v1.0/server/s1", kForm, "ip=10.0.0.1");
  EXPECT_EQ(res.status, 400u);
  EXPECT_NE(res.body.find("WRONGTYPE"), std::string::npos) << res.body;
  EXPECT_NE(stored("a.com"), "(nil)");
  EXPECT_EQ(stored("c.com"), "(nil)");
  EXPECT_EQ(queue(), std::vector<std::string>{"a.com"});
}

TEST_F(ServerHandlersTest, DetachMirrorsTheWebsitesTheServerStillCarries) {
  redis_.run({"SET", "ic:domain:a.com", R"({"domain":"a.com","options":{},"version":2})"});
  struct Case {
    std::string name;
    CannedResponse reply;
    unsigned status;
    std::vector<std::string> queued;
  };
  // The row with a usable reply must stay last: the queue is not emptied between rows, and its two
  // entries would break the empty queue the others expect.
  const std::vector<Case> cases = {
      {"error status passes unchanged", {404, {}, R"({"error":"x"})"}, 404, {}},
      {"no body", {204, {}, ""}, 400, {}},
      {"server reply",
       {200, {}, R"({"id":"s1","website":[{"domain":"a.com"},{"domain":"b.com"}]})"},
       200,
       {"b.com", "a.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.respond(c.reply);
    // No validation: a body with any content type is forwarded.
    auto res = send("DELETE", "/v1.0/server/s1/c.com", kJson, R"({"ip":["127.0.0.1"]})");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(queue(), c.queued);
  }
  // Version 2 becomes 3 for the website with a record and a new one starts at 1, so one detach
  // saves each website once.
  EXPECT_NE(stored("a.com").find(R"("version":3)"), std::string::npos) << stored("a.com");
  EXPECT_NE(stored("b.com").find(R"("version":1)"), std::string::npos) << stored("b.com");
  EXPECT_EQ(stored("c.com"), "(nil)");  // the detached website is the upstream's to report
}

}  // namespace
