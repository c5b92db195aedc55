// The website routes with hooks (AddWebsite, EditWebsite, DeleteWebsite) through the built
// gateway: payload checks, load-balancer settings withheld from the upstream and stored,
// the stored record after each kind of edit, and deletion with its announcement.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/store_fixture.h"

namespace {

using namespace handler_tests;

// gtest builds a new fixture for each test, so each starts with its own store, upstream and
// gateway: no website records, an empty queue and no earlier SISMEMBER calls.
class WebsiteHandlersTest : public StoreFixture {
 protected:
  // The stored record with its certificate's time replaced by T, after checking that the
  // time is the present (the certificate was taken over by this save).
  std::string stored_at_now(const std::string& domain) {
    std::string text = stored(domain);
    std::smatch m;
    // Text without a certificate time, such as "(nil)" or a record with a null certificate, skips
    // the check and is returned as it is, so the caller's comparison shows it.
    if (std::regex_search(text, m, std::regex(R"("last_updated":(\d+))"))) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      // Both times are in seconds, and a minute either way is allowed. m refers into text, so m[1]
      // has to be read before text is assigned again below.
      EXPECT_LE(std::llabs(std::stoll(m[1]) - now), 60) << text;
      text = std::regex_replace(text, std::regex(R"("last_updated":\d+)"), R"("last_updated":T)");
    }
    return text;
  }
};

// The options of a record from load-balancer settings with every switch off except those
// given as "key":"1", plus the issuer code and webhook.
std::string options(const std::vector<std::string>& on, const std::string& issuer_code,
                    const std::string& webhook = "") {
  // Records are compared as text, so the order here has to be the stored key order, which is
  // alphabetical. A name in `on` that is missing from this list is ignored and turns nothing on.
  const std::vector<std::string> switches = {
      "cache_dynamic_pages", "cache_static_files", "ddos_protection", "ddos_protection_advanced",
      "early_hints",         "enable_http3",       "force_https",     "force_subdomains_redirect",
      "upstreams_use_https", "vantorix_protection"};
  std::string out = "{";
  for (const auto& name : switches) {
    // certs_issuer sorts between cache_static_files and ddos_protection, hence the insertion here.
    // An empty code leaves the key out altogether.
    if (name == "ddos_protection" && !issuer_code.empty()) {
      out += R"("certs_issuer":")" + issuer_code + "\",";
    }
    bool set = std::find(on.begin(), on.end(), name) != on.end();
    out += "\"" + name + "\":\"" + (set ? "1" : "0") + "\",";
  }
  // webhook sorts last, and it closes the list after the comma that the last switch left behind.
  return out + R"("webhook":")" + webhook + "\"}";
}

TEST_F(WebsiteHandlersTest, PayloadsAreCheckedBeforeForwarding) {
  // The first member really begins with a blank. That lets a JSON address with the same blank
  // match it on the first lookup, which shows that JSON addresses are not trimmed before being
  // looked up.
  redis_.run({"SADD", "settings:cluster:ipv4", " 10.0.0.1", "10.0.0.5", "10.9.9.9"});
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":"w.com"})"});
  struct Case {
    std::string method, target, content_type, body;
    std::string refusal;    // the 409 message (JSON-escaped); empty: forwarded
    // Counting the lookups shows where the check stopped, which the refusal message alone would
    // not reveal.
    int64_t lookups;        // SISMEMBER commands sent
    std::string forwarded;  // the body the upstream gets, when not the client's
  };
  const std::vector<Case> cases = {
      {"POST", "/v1.0/website", kForm, "domain=w.com&ip=10.0.0.2,127.0.0.1",
       "upstream IP 127.0.0.1 cannot be a loopback address", 2, ""},
      {"PUT", "/v1.0/website/w.com", kForm, "ip=a%22b",
       "invalid IP addresses format: parse error on line 1, column 2: bare \\\" in "
       "non-quoted-field",
       0, ""},
      {"PUT", "/v1.0/website/w.com?ip=127.0.0.9", kForm, "x=1",
       "upstream IP 127.0.0.9 cannot be a loopback address", 0, ""},
      {"POST", "/v1.0/website", kJson, R"({"domain":"w.com","ip":["::1"]})",
       "upstream IP ::1 cannot be a loopback address", 0, ""},
      // JSON addresses are looked up exactly as written, blank included.
      {"POST", "/v1.0/website", kJson, R"({"ip":[" 10.0.0.1"]})",
       "upstream IP  10.0.0.1 cannot be a quillstead address", 1, ""},
      {"PUT", "/v1.0/website/w.com", kJson, R"({"ip":["10.0.0.5:80","127.0.0.1"]})",
       "upstream IP 10.0.0.5:80 cannot be a quillstead address", 1, ""},
      // Other spellings of loopback and cluster addresses, in JSON of any letter case or
      // parameters: the IPv4 set is asked for the address as sent, then its readings.
      {"POST", "/v1.0/website", kJson + "; charset=utf-8", R"({"ip":["0x7f000001"]})",
       "upstream IP 0x7f000001 cannot be a loopback address", 0, ""},
      {"PUT", "/v1.0/website/w.com", "Application/JSON",
       R"({"ip":["10.0.0.2","[::ffff:127.0.0.1]:80"]})",
       "upstream IP [::ffff:127.0.0.1]:80 cannot be a loopback address", 2, ""},
      {"POST", "/v1.0/website", kJson + "; charset=utf-8", R"({"ip":["010.9.9.9"]})",
       "upstream IP 010.9.9.9 cannot be a quillstead address", 3, ""},
      {"POST", "/v1.0/website", kJson, R"({"ip":["10.9.9.9."]})",
       "upstream IP 10.9.9.9. cannot be a quillstead address", 2, ""},
      {"POST", "/v1.0/website", kForm, "ip=10.0.0.2,localhost%3A8080",
       "upstream IP localhost:8080 cannot be a loopback address", 2, ""},
      // A form of another spelling of its type is read as a form, and checked.
      {"PUT", "/v1.0/website/w.com", kForm + "; charset=utf-8", "ip=127.0.0.1",
       "upstream IP 127.0.0.1 cannot be a loopback address", 0, ""},
      {"POST", "/v1.0/website", "Application/X-WWW-Form-URLEncoded", "ip=10.0.0.5",
       "upstream IP 10.0.0.5 cannot be a quillstead address", 1, ""},
      {"POST", "/v1.0/website", kJson, R"({"ip":["10.0.0.2"])", "unexpected end of JSON input", 0,
       ""},
      {"POST", "/v1.0/website", kJson, R"({"ip":"10.0.0.2"})",
       "json: cannot unmarshal string into Go struct field PayloadWebsite.ip of type []string", 0,
       ""},
      // Forwarded: JSON of another spelling, or JSON under another type, is checked but
      // sent as it came.
      {"POST", "/v1.0/website", kJson + "; charset=utf-8",
       R"({"domain":"w.com","ip":["10.0.0.3","10.0.0.4"],"zz":1})", "", 4, ""},
      {"POST", "/v1.0/website", "text/plain", R"({"ip":["10.0.0.3"]})", "", 2, ""},
      {"POST", "/v1.0/website", kForm, "domain=w.com&ip=10.0.0.3", "", 2, ""},
      // JSON is forwarded through the payload record: unknown keys dropped, lists null.
      {"PUT", "/v1.0/website/w.com", kJson, R"({"domain":"w.com","ip":["10.0.0.3"],"zz":1})", "", 2,
       R"({"domain":"w.com","subdomain":null,"ip":["10.0.0.3"],"tag":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type + " " + c.body);
    // Both counters run on through the whole test, so each case compares against the values taken
    // just before its request.
    size_t forwarded = upstream_.request_count();
    int64_t before = commands("sismember");
    auto res = send(c.method, c.target, c.content_type, c.body);
    EXPECT_EQ(commands("sismember") - before, c.lookups);
    if (c.refusal.empty()) {
      EXPECT_EQ(res.status, 200u) << res.body;
      // This has to stop the test on failure: without a new request, back() would be the previous
      // case's request, or there would be none at all.
      ASSERT_EQ(upstream_.request_count(), forwarded + 1);
      // An empty `forwarded` means that the client's body must arrive byte for byte, unknown keys
      // included.
      EXPECT_EQ(upstream_.requests().back().body, c.forwarded.empty() ? c.body : c.forwarded);
    } else {
      // Payloads that cannot be parsed get the same 409 as forbidden addresses, and neither kind
      // reaches the upstream.
      EXPECT_EQ(res.status, 409u);
      EXPECT_EQ(res.body, json_error(409, c.refusal));
      EXPECT_EQ(upstream_.request_count(), forwarded);
    }
  }
}

TEST_F(WebsiteHandlersTest, JsonCreateKeepsTheLoadBalancerFromTheUpstreamAndStoresIt) {
  upstream_.respond(CannedResponse{
      201,
      {{"Content-Type", kJson}},
      R"({"domain":"w.com","subdomain":["www.w.com"],"ip":["10.0.0.2"],"status":"pending",)"
      R"("user_id":"u9","settings":{"rulesets":{"r1":true},"loadbalancer":{"webhook":"up"}}})"});
  // The body mixes what the upstream may see (rulesets) with what it must not (the load balancer
  // and its private key), plus a key that the payload record does not know.
  auto res = send("POST", "/v1.0/website", kJson,
                  R"({"domain":"w.com","subdomain":["www.w.com"],"ip":["10.0.0.2"],"unknown":5,)"
                  R"("settings":{"rulesets":{"r1":true},"loadbalancer":{"force_https":false,)"
                  R"("cache_static_files":true,"certs_issuer":"custom","webhook":"http://h",)"
                  R"("certificate":{"issuer":"me","public":"PUB","private":"KEY"}}}})");

  ASSERT_EQ(upstream_.request_count(), 1u);
  auto sent = upstream_.requests().back();
  // Only the load balancer is cut out of settings; rulesets stay. The unknown key is gone, and the
  // absent tag and rules appear as null because the body is written anew from the payload record.
  EXPECT_EQ(sent.body,
            R"({"domain":"w.com","subdomain":["www.w.com"],"ip":["10.0.0.2"],"tag":null,)"
            R"("settings":{"rulesets":{"r1":true},"rules":null}})");
  // The rewritten body differs in length from the client's, so passing on the client's
  // Content-Length would misframe the request.
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));

  // The record joins two sources: status and user_id come from the upstream's reply, options and
  // certificate from the client's settings. The issuer "custom" is stored as code "3", switches
  // that were not sent are "0", and a first save gets version 1.
  EXPECT_EQ(stored_at_now("w.com"),
            R"({"domain":"w.com","subdomains":["www.w.com"],"upstreams":["10.0.0.2"],"options":)" +
                options({"cache_static_files"}, "3", "http://h") +
                R"(,"status":"pending","certificate":{"issuer":"me","public":"PUB",)"
                R"("private":"KEY","csr":"","last_updated":T},"servers":[],)"
                R"("early_hints_uris":null,"version":1,"int_state":"new","user_id":"u9"})");
  EXPECT_EQ(queue(), std::vector<std::string>{"w.com"});

  EXPECT_EQ(res.status, 201u);
  // The client gets the upstream's website with its own load balancer put back in place of the
  // upstream's. Here switches are booleans and the issuer is the word "custom", unlike the "0"/"1"
  // strings and the code in the store.
  EXPECT_EQ(res.body,
            R"({"domain":"w.com","subdomain":["www.w.com"],"user_id":"u9","ip":["10.0.0.2"],)"
            R"("tag":null,"status":"pending","settings":{"rulesets":{"r1":true},"rules":null,)"
            R"("loadbalancer":{"upstreams_use_https":false,"enable_http3":false,)"
            R"("force_https":false,"cache_static_files":true,"cache_dynamic_pages":false,)"
            R"("ddos_protection":false,"ddos_protection_advanced":false,)"
            R"("vantorix_protection":false,"certs_issuer":"custom",)"
            R"("force_subdomains_redirect":false,"early_hints":false,"webhook":"http://h",)"
            R"("certificate":{"issuer":"me","public":"PUB","private":"KEY"}}}})");
}

TEST_F(WebsiteHandlersTest, EditsStoreTheSentOrTheStoredSettings) {
  // last_updated 5 lies far outside the minute that stored_at_now allows, so a save that left the
  // old time in place would fail. The csr "c" is there to show that it is not carried over.
  const std::string stored_record =
      R"({"domain":"w.com","options":{"force_https":"1","certs_issuer":"3"},"status":"online",)"
      R"("certificate":{"issuer":"old","public":"OLDPUB","private":"OLDKEY","csr":"c",)"
      R"("last_updated":5},"version":4})";
  // Even a certificate that is kept gets a new time and an empty csr; only issuer, public and
  // private survive from the stored record.
  const std::string kept_certificate =
      R"({"issuer":"old","public":"OLDPUB","private":"OLDKEY","csr":"","last_updated":T})";
  // The stored options name just two keys. The missing ones are written as "0", not with the
  // defaults for a website without stored settings, where cache_static_files, for one, is "1".
  const std::string stored_options = options({"force_https"}, "3");
  struct Case {
    std::string name, content_type, body, options, certificate;
  };
  // A load balancer that is sent replaces the switches as a whole instead of merging: with only
  // enable_http3 sent, the stored force_https falls to "0". The issuer code stays "3" when none is
  // sent, and "zerossl" is stored as "1". The other cases leave the settings aside and keep the
  // stored options, including JSON whose content type is not written exactly as application/json.
  const std::vector<Case> cases = {
      {"sent settings without certificate keep the stored one", kJson,
       R"({"domain":"w.com","settings":{"loadbalancer":{"enable_http3":true}}})",
       options({"enable_http3"}, "3"), kept_certificate},
      {"sent settings with certificate replace it", kJson,
       R"({"settings":{"loadbalancer":{"certs_issuer":"zerossl",)"
       R"("certificate":{"issuer":"new","public":"P","private":"K"}}}})",
       options({}, "1"),
       R"({"issuer":"new","public":"P","private":"K","csr":"","last_updated":T})"},
      {"no settings", kJson, R"({"domain":"w.com"})", stored_options, kept_certificate},
      {"settings without load balancer", kJson, R"({"settings":{"rules":{"a":"b"}}})",
       stored_options, kept_certificate},
      {"form payload", kForm, "ip=10.0.0.3", stored_options, kept_certificate},
      {"JSON with a charset is not taken apart", kJson + "; charset=utf-8",
       R"({"settings":{"loadbalancer":{"enable_http3":true}}})", stored_options, kept_certificate},
      {"JSON in another letter case is not taken apart", "Application/JSON",
       R"({"ip":["10.0.0.3"],"settings":{"loadbalancer":{"enable_http3":true}}})", stored_options,
       kept_certificate},
  };
  // This one reply serves all the cases. It names no subdomains or addresses, which is why the
  // record expected below has null for both, even where the client sent an ip.
  upstream_.respond(CannedResponse{200, {}, R"({"domain":"w.com","status":"online"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each save raises the version, so the record is put back at version 4 before each case;
    // otherwise only the first would end at 5.
    redis_.run({"SET", "ic:domain:w.com", stored_record});
    auto res = send("PUT", "/v1.0/website/w.com", c.content_type, c.body);
    EXPECT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(stored_at_now("w.com"),
              R"({"domain":"w.com","subdomains":null,"upstreams":null,"options":)" + c.options +
                  R"(,"status":"online","certificate":)" + c.certificate +
                  R"(,"servers":[],"early_hints_uris":null,"version":5,"int_state":"new"})");
  }
  // Each edit adds an entry, although all seven are for the same domain: the queue does not merge
  // duplicates.
  EXPECT_EQ(queue().size(), cases.size());
}

TEST_F(WebsiteHandlersTest, RecordIsKeyedByTheRepliedDomain) {
  // The reply names a different domain from the one in the request's path and body, to show which
  // of them picks the key.
  upstream_.respond(CannedResponse{200, {}, R"({"domain":"other.com","status":"online"})"});
  auto res = send("PUT", "/v1.0/website/w.com", kJson, R"({"domain":"w.com"})");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(stored("w.com"), "(nil)");
  // No record of other.com exists, so the default options apply, the certificate is null and the
  // version starts at 1. The reply has no user_id, and the record then has no such key.
  EXPECT_EQ(stored("other.com"),
            R"({"domain":"other.com","subdomains":null,"upstreams":null,"options":)" +
                kDefaultOptions +
                R"(,"status":"online","certificate":null,"servers":[],"early_hints_uris":null,)"
                R"("version":1,"int_state":"new"})");
  EXPECT_EQ(queue(), std::vector<std::string>{"other.com"});
}

TEST_F(WebsiteHandlersTest, RepliesThatAreNotMirrored) {
  redis_.run({"HSET", "ic:domain:bad.com", "not", "a record"});  // GET of it fails
  struct Case {
    std::string name;
    CannedResponse reply;
    unsigned status;
    std::string body;  // expected; empty: the upstream's
  };
  const std::string conflict = R"({"error":"exists"})";
  // An error reply passes through without being parsed, so its body need not describe a website.
  // The other three are successes at the upstream that the gateway cannot record; the client gets
  // a 400 with the reason in place of the upstream's 200.
  const std::vector<Case> cases = {
      {"error status passes unchanged", {409, {}, conflict}, 409, conflict},
      {"empty success body", {200, {}, ""}, 400, json_error(400, "unexpected end of JSON input")},
      {"nameless website",
       {200, {}, R"({"status":"online"})"},
       400,
       json_error(400, "upstream reply holds a website without a domain")},
      {"save fails",
       {200, {}, R"({"domain":"bad.com"})"},
       400,
       json_error(400, "WRONGTYPE Operation against a key holding the wrong kind of value")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.respond(c.reply);
    // The payload carries load-balancer settings, so there is something to store in each case if
    // the gateway went ahead wrongly.
    auto res = send("POST", "/v1.0/website", kJson,
                    R"({"domain":"w.com","settings":{"loadbalancer":{"enable_http3":true}}})");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(stored("w.com"), "(nil)");
    // This holds for the failed save too: a domain whose record could not be saved is not queued.
    EXPECT_TRUE(queue().empty());
  }
}

TEST_F(WebsiteHandlersTest, DeletionRemovesTheRecordAndAnnouncesIt) {
  for (const std::string domain : {"kept.com", "gone.com"}) {
    redis_.run({"SET", "ic:domain:" + domain, R"({"domain":")" + domain + R"(","version":3})"});
  }
  // Redis does not keep published messages for later subscribers, so the subscription has to stand
  // before the first deletion. The constructor waits for its confirmation.
  Subscriber deleted(redis_.port(), "website_deleted_events");
  struct Case {
    std::string domain;
    unsigned status;
  };
  // The refused deletion comes first: had it published, its message would arrive first.
  const std::vector<Case> cases = {{"kept.com", 404}, {"gone.com", 200}, {"never.com", 204}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // The successful replies have empty bodies. Deletion accepts that with a 200, whereas creating
    // a website turns an empty success body into a 400.
    upstream_.respond(CannedResponse{c.status, {}, c.status == 404 ? R"({"e":1})" : ""});
    auto res = send("DELETE", "/v1.0/website/" + c.domain, "", "");
    EXPECT_EQ(res.status, c.status);
    if (c.status < 300) {
      // next() gives nullopt after its time limit, which never equals a domain, so a missing
      // message fails here. never.com has no stored record and is announced all the same.
      EXPECT_EQ(deleted.next(), c.domain);
    }
  }
  EXPECT_NE(stored("kept.com"), "(nil)");
  EXPECT_EQ(stored("gone.com"), "(nil)");
}

TEST_F(WebsiteHandlersTest, DeletionReplyPassesThroughTheAnyJsonFilter) {
  // The reply is parsed and written anew, not copied: keys come out sorted, so "a" moves before
  // "b", and 1.0 becomes 1, while true and null inside the array are kept.
  upstream_.respond(CannedResponse{200, {}, R"({"b":1.0,"a":[true,null]})"});
  auto res = send("DELETE", "/v1.0/website/x.com", "", "");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, R"({"a":[true,null],"b":1})");
}

}  // namespace
