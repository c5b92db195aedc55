// Authenticated clients that try to get addresses past the check or to make one request cost
// far more than its size: every server and website write is checked whatever its route,
// Content-Type or where its addresses stand; domains must be host names; JSON bodies and
// filtered replies have limits. After each, the gateway still serves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/store_fixture.h"

namespace {

using namespace handler_tests;

// Drives a running gateway with authenticated requests that carry forbidden addresses, bad domains
// or oversized bodies, and checks the exact refusal. Each test gets a fresh Redis, fake upstream
// and gateway from one fixture, sets the upstream's canned reply, sends its requests and compares
// status, body and the number of requests the upstream has seen. Memory cost is judged by the
// growth of the gateway's peak, read from /proc by pid. Every test ends with an ordinary request,
// so the last canned reply must be a 200 by then. Expected error bodies are plain concatenation,
// so a message must arrive already JSON-escaped.
std::string json_error(unsigned code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}\n";
}

// Peak resident memory of a process in kB (VmHWM).
long peak_kb(pid_t pid) {
  // The kernel keeps this peak as a high-water mark that does not fall when memory is freed. A
  // difference of two readings therefore shows only growth beyond the earlier peak, not what a
  // single request allocated.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Six characters cover the label; stol then skips the padding and stops before the unit, so
    // "VmHWM:   20480 kB" gives 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the status file cannot be opened or has no such line, for instance once the
  // process has gone.
  return -1;
}

// Member order matters here: the gateway is declared last because its constructor needs the
// addresses of the Redis server and the upstream, and members are built in order of declaration.
// They are destroyed in reverse, so the gateway goes first.
class HostilePayloads : public ::testing::Test {
 protected:
  // 64 KiB, 65536 bytes, passed to the gateway both as the limit for JSON bodies and as the limit
  // for filtered replies, so that tests can cross either with small data.
  static constexpr std::size_t kLimit = 64 * 1024;

  HostilePayloads()
      : gateway_(redis_.address(), upstream_.base_url(),
                 {{"ZENFA_MAX_JSON_BODY", std::to_string(kLimit)},
                  {"ZENFA_MAX_FILTERED_REPLY", std::to_string(kLimit)}}) {
    redis_.run({"HSET", "settings", "api-key", kKey});
    redis_.run({"SADD", "settings:cluster:ipv4", "10.0.0.5"});
  }
  HttpResponse send(const std::string& method, const std::string& target, Headers headers,
                    const std::string& body) {
    // The caller's headers come first and the key is appended to the by-value copy, so cases can
    // hold repeated or missing Content-Type headers without caring about authentication.
    headers.emplace_back("Authorization", "Bearer " + kKey);
    try {
      return gateway_.request(method, target, headers, body);
    } catch (const std::exception& e) {
      // A broken connection is recorded as a failure with the gateway's log, and an empty response
      // is returned so that the remaining cases of a table still run.
      ADD_FAILURE() << e.what() << "\n" << gateway_.log();
      return {};
    }
  }
  void expect_serving() {
    // A failed assertion here leaves only this helper, which spares the request below from running
    // against a dead process; the test itself is already marked as failed.
    ASSERT_TRUE(gateway_.process().running()) << gateway_.log();
    auto res = send("GET", "/v1.0/device/1/statistics", {}, "");
    EXPECT_EQ(res.status, 200u) << gateway_.log();
  }

  RedisServer redis_;
  FakeUpstream upstream_;
  Gateway gateway_;
};

// Table test in which a refused write must give the exact error body and leave the upstream's
// request count alone, while an accepted one raises it by exactly one. Address refusals are 409,
// unreadable or ambiguous content types 415 and bad domains 400.
TEST_F(HostilePayloads, EveryWriteIsCheckedWhereverItsAddressesStand) {
  // One canned reply serves the accepted server write, the accepted website write and the final
  // check, which is why it names a domain.
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":"w.com"})"});
  const std::string loopback = "upstream IP 127.0.0.1 cannot be a loopback address";
  const std::string cluster = "upstream IP 10.0.0.5 cannot be a quillstead address";
  const std::string multipart = "multipart/form-data; boundary=b";
  // A well-formed form with one part named ip. It is refused for its type with 415, not for its
  // address with 409, so the expected message quotes the whole header value, boundary included.
  const std::string multipart_body =
      "--b\r\nContent-Disposition: form-data; name=\"ip\"\r\n\r\n127.0.0.1\r\n--b--\r\n";
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
    unsigned status;      // 200: forwarded
    std::string message;  // of the error reply
  };
  const std::vector<Case> cases = {
      // A new server is checked as an edited one is, in either body.
      {"server create, form",
       "POST",
       "/v1.0/server",
       {{"Content-Type", kForm}},
       "name=s&ip=127.0.0.1",
       409,
       loopback},
      {"server create, JSON",
       "POST",
       "/v1.0/server",
       {{"Content-Type", kJson}},
       R"({"name":"s","ip":["10.0.0.5"]})",
       409,
       cluster},
      {"server create, JSON without a type",
       "POST",
       "/v1.0/server",
       {},
       R"({"ip":["127.0.0.1"]})",
       409,
       loopback},
      {"server create, fine",
       "POST",
       "/v1.0/server",
       {{"Content-Type", kJson}},
       R"({"name":"s","ip":["10.0.0.6:8080"]})",
       200,
       ""},
      // Website writes under any type that the upstream might read as JSON.
      {"no Content-Type", "POST", "/v1.0/website", {}, R"({"ip":["127.0.0.1"]})", 409, loopback},
      {"text/json",
       "POST",
       "/v1.0/website",
       {{"Content-Type", "text/json"}},
       R"({"ip":["127.0.0.1"]})",
       409,
       loopback},
      {"a +json type",
       "PUT",
       "/v1.0/website/w.com",
       {{"Content-Type", "application/vnd.api+json"}},
       R"({"ip":["10.0.0.5"]})",
       409,
       cluster},
      {"a list of types",
       "POST",
       "/v1.0/website",
       {{"Content-Type", "application/json, text/plain"}},
       R"({"ip":["127.0.0.1"]})",
       409,
       loopback},
      {"text/plain that is no JSON",
       "POST",
       "/v1.0/website",
       {{"Content-Type", "text/plain"}},
       "ip=127.0.0.1",
       415,
       "unsupported content type: text/plain, expected application/json or " + kForm},
      {"multipart",
       "POST",
       "/v1.0/website",
       {{"Content-Type", multipart}},
       multipart_body,
       415,
       "unsupported content type: " + multipart + ", expected application/json or " + kForm},
      {"multipart server create",
       "POST",
       "/v1.0/server",
       {{"Content-Type", multipart}},
       multipart_body,
       415,
       "unsupported content type: " + multipart + ", expected application/json or " + kForm},
      {"two Content-Type headers",
       "POST",
       "/v1.0/website",
       {{"Content-Type", kForm}, {"Content-Type", kJson}},
       R"({"ip":["127.0.0.1"]})",
       415,
       "more than one Content-Type header"},
      {"two Content-Type headers on a server edit",
       "PUT",
       "/v1.0/server/s1",
       {{"Content-Type", kForm}, {"Content-Type", kJson}},
       "ip=10.0.0.6",
       415,
       "more than one Content-Type header"},
      // Addresses in the query and in repeated keys.
      {"JSON body, address in the query",
       "POST",
       "/v1.0/website?ip=127.0.0.1",
       {{"Content-Type", kJson}},
       R"({"ip":["10.0.0.6"]})",
       409,
       loopback},
      {"no body, address in the query",
       "PUT",
       "/v1.0/website/w.com?ip=10.0.0.5",
       {},
       "",
       409,
       cluster},
      {"repeated ip keys",
       "POST",
       "/v1.0/website",
       {{"Content-Type", kForm}},
       "ip=10.0.0.6&ip=127.0.0.1",
       409,
       loopback},
      // Domains that are not host names never reach the store or the queue.
      {"domain *",
       "PUT",
       "/v1.0/website/%2A",
       {{"Content-Type", kJson}},
       "{}",
       400,
       "invalid domain: *"},
      {"domain with CR LF",
       "PUT",
       "/v1.0/website/a%0D%0Ab.com",
       {{"Content-Type", kJson}},
       "{}",
       400,
       "invalid domain: a\\r\\nb.com"},
      {"domain of 8 KB",
       "PUT",
       "/v1.0/website/" + std::string(8192, 'a'),
       {{"Content-Type", kJson}},
       "{}",
       400,
       "invalid domain: " + std::string(8192, 'a')},
      {"domain label of 64",
       "DELETE",
       "/v1.0/website/" + std::string(64, 'a') + ".com",
       {},
       "",
       400,
       "invalid domain: " + std::string(64, 'a') + ".com"},
      {"payload domain",
       "POST",
       "/v1.0/website",
       {{"Content-Type", kJson}},
       R"({"domain":"a b.com"})",
       400,
       "invalid domain: a b.com"},
      {"form domain",
       "POST",
       "/v1.0/website",
       {{"Content-Type", kForm}},
       "domain=a%2Fb",
       400,
       "invalid domain: a/b"},
      {"settings of a bad domain",
       "PUT",
       "/v1.0/website/a_b/settings",
       {{"Content-Type", kJson}},
       "{}",
       400,
       "invalid domain: a_b"},
      {"components of a bad domain",
       "PUT",
       "/v1.0/website/a..b/component",
       {{"Content-Type", kJson}},
       "[]",
       400,
       "invalid domain: a..b"},
      {"wildcard domain",
       "PUT",
       "/v1.0/website/*.w-1.example.com",
       {{"Content-Type", kJson}},
       "{}",
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream's count runs on through the whole table, so each case compares against its own
    // starting value.
    size_t forwarded = upstream_.request_count();
    auto res = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(upstream_.request_count(), forwarded + 1);
    } else {
      // The whole body is compared, trailing newline included. For the CR LF domain this also
      // shows that the control characters come back as escapes and not as raw bytes.
      EXPECT_EQ(res.body, json_error(c.status, c.message));
      EXPECT_EQ(upstream_.request_count(), forwarded);
    }
  }
  // Of the two cases with status 200, only the wildcard PUT writes a website; the server create
  // adds nothing to the queue. A refused case that had queued something would raise this length.
  EXPECT_EQ(redis_.run({"LLEN", "website_queue"}), "1");  // the one website write forwarded
  expect_serving();
}

// Covers three ways to meet the limit: a declared length beyond it, a chunked body that grows past
// it, and a body of exactly the limit, which must still be accepted.
TEST_F(HostilePayloads, JsonBodiesBeyondTheLimitAreRefusedAndTheConnectionClosed) {
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":"w.com"})"});
  // The JSON around the filler takes 12 bytes, nine before and three after, so this body is 65548
  // bytes long, 12 over the limit.
  const std::string big = R"({"tag":[")" + std::string(kLimit, 'a') + R"("]})";
  // Subtracting those 12 bytes leaves 65524 letters and a total of exactly 65536; the assertion
  // below guards the sum should the wrapping text change.
  const std::string at_limit = R"({"tag":[")" + std::string(kLimit - 12, 'a') + R"("]})";
  ASSERT_EQ(at_limit.size(), kLimit);
  struct Case {
    std::string method, target, content_type, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1.0/website", kJson, big},
      {"PUT", "/v1.0/website/w.com", "text/json", big},
      {"PUT", "/v1.0/website/w.com/settings", kJson, big},
      {"POST", "/v1.0/server", kJson, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    size_t forwarded = upstream_.request_count();
    auto res = send(c.method, c.target, {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(res.status, 413u);
    EXPECT_EQ(res.body, json_error(413, "http: request body too large"));
    // On a connection kept open, body bytes left unread would be taken for the start of the next
    // request, so a refusal has to end it.
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_EQ(upstream_.request_count(), forwarded);
  }
  // A body of unknown length is refused once it grows past the limit.
  std::string chunked = "POST /v1.0/website HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk holds 0x8000, or 32768, bytes: two reach exactly 65536 and the third goes past it.
  // No closing zero-length chunk is sent, so the refusal has to come without the end of the body.
  // Spaces are valid JSON whitespace, so nothing before the limit is a syntax error.
  for (int i = 0; i < 3; ++i) chunked += "8000\r\n" + std::string(0x8000, ' ') + "\r\n";
  std::string reply = testing_support::raw_exchange(gateway_.port(), chunked);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
  // One of the limit's size is read.
  auto res = send("POST", "/v1.0/website", {{"Content-Type", kJson}}, at_limit);
  EXPECT_EQ(res.status, 200u) << res.body;
  expect_serving();
}

// The limit applies only where the gateway must hold a reply to work on it, and it counts inflated
// bytes. The same oversized body therefore fails on routes with a filter or a hook and passes
// whole on a streamed one.
TEST_F(HostilePayloads, RepliesBeyondTheFilterLimitAreRefusedAndOthersStream) {
  // 131072 letters and 9 bytes of JSON make about twice the limit; a run of one letter compresses
  // to a small fraction of that.
  const std::string big = R"({"id":")" + std::string(2 * kLimit, 'x') + R"("})";
  const std::string message =
      "upstream reply body too large: more than " + std::to_string(kLimit) + " bytes";
  struct Case {
    std::string name, target;
    bool gzip;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"filtered reply", "/v1.0/server/s1", false, 400},
      // Small on the wire, large once inflated.
      {"filtered reply, gzip", "/v1.0/user/u1", true, 400},
      {"reply of a website hook", "/v1.0/server/s1/w.com", true, 400},
      // Without hooks a reply streams, whatever its size.
      {"streamed reply", "/v1.0/server/s1/statistics", true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedResponse reply{200, {{"Content-Type", kJson}}, big};
    reply.gzip = c.gzip;
    upstream_.respond(reply);
    // The target that ends in w.com is the website hook case and needs a DELETE; the others are
    // reads.
    auto res = send(c.target.ends_with("w.com") ? "DELETE" : "GET", c.target, {}, "");
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) EXPECT_EQ(res.body, json_error(400, message));
    if (c.status == 200) EXPECT_EQ(res.body, big);
  }
  // Replaces the oversized reply of the last case, so that the closing check gets a small,
  // ordinary one.
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, "{}"});
  expect_serving();
}

// Address lists and forms cost a few times their size, however they are shaped.
TEST_F(HostilePayloads, AddressListsCostAFewTimesTheirSize) {
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, R"({"id":"s1"})"});
  // 9 MiB, far above the 64 KiB set for JSON bodies; the expected 200 shows that this limit does
  // not hold for forms.
  const std::size_t size = 9 << 20;
  struct Case {
    std::string name, body;
  };
  // Appending nine bytes at a time yields about a million entries, all of one allowed address.
  std::string repeated = "ip=10.0.0.6";
  while (repeated.size() < size) repeated += ",10.0.0.6";
  const std::vector<Case> cases = {
      {"commas", "ip=" + std::string(size, ',')},
      {"one address repeated", repeated},
      {"empty pairs", std::string(size, '&') + "ip=10.0.0.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for every case. As the peak does not fall, a later case is charged only for what
    // it needs beyond the cases before it.
    long before = peak_kb(gateway_.process().pid());
    auto res = send("PUT", "/v1.0/server/s1", {{"Content-Type", kForm}}, c.body);
    EXPECT_EQ(res.status, 200u) << res.body;
    // A generous ceiling: the body read, kept and parsed, and the list it holds.
    EXPECT_LT(peak_kb(gateway_.process().pid()) - before, 6 * 9 * 1024) << c.name;
  }
  expect_serving();
}

TEST_F(HostilePayloads, HugeDeclaredBodiesCostNothing) {
  upstream_.respond(CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":"w.com"})"});
  long before = peak_kb(gateway_.process().pid());
  // A body declared at 1 GiB is refused from its head alone.
  std::string head = "POST /v1.0/website HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kKey +
                     "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{";
  // Only one byte of the declared body is sent, so a gateway that waited for the rest could not
  // answer with 413 here.
  std::string reply = testing_support::raw_exchange(gateway_.port(), head);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  // 16 MiB is a 64th of the declared size, so a buffer reserved and filled according to
  // Content-Length would break this bound.
  EXPECT_LT(peak_kb(gateway_.process().pid()) - before, 16 * 1024);
  expect_serving();
}

}  // namespace
