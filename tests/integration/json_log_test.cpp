// The built gateway with ZENFA_LOG_FORMAT=json: every line it writes, from the start line
// to request lines and fatal errors, is one JSON object that a log reader can parse, and a
// request line carries the request's route, client, method, target, status, body bytes and
// duration as fields of their own.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/fake_upstream.h"
#include "tests/support/gateway.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CannedResponse;
using testing_support::FakeUpstream;
using testing_support::Gateway;
using testing_support::Headers;
using testing_support::RedisServer;

// Runs the built gateway with JSON logging and reads its output back through a JSON parser. Two
// tests send requests, wait until the matching request lines are in the log, then compare the
// parsed lines with what the client received; the third runs the binary with settings that make it
// exit and compares all its messages. Parsing goes through one helper that also checks the form of
// every line, so a stray plain-text line fails whichever test meets it. The API key must be in
// Redis before requests are sent.
const std::string kKey = "k3y-0f-the-t3st";
const Headers kAuth = {{"Authorization", "Bearer " + kKey}};
// Written as UTF-8 bytes so that the comparison with the log does not depend on the encoding of
// this source file.
const std::string kEllipsis = "\xe2\x80\xa6";

// Every line of `log` parsed; a line that is not a JSON object with a "time" in RFC 3339
// form (microseconds, numeric offset) and a "msg" string fails the test.
std::vector<boost::json::object> json_lines(const std::string& log) {
  // Static, so the pattern is compiled once and not for every log. The offset has to be numeric:
  // +00:00 matches, a trailing Z does not.
  static const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{2}:\d{2})");
  std::vector<boost::json::object> lines;
  // The loop below handles only text that ends in a newline, so without this check a last line cut
  // short would go unnoticed. An empty log passes and gives an empty list.
  EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
  for (std::size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    const std::string line = log.substr(pos, end - pos);
    // With an error code the parser reports bad input instead of throwing, so one broken line is
    // recorded and the rest are still read.
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      // The broken line is left out of the result, so positions in the returned list can differ
      // from those in the log.
      continue;
    }
    const auto& object = value.as_object();
    const auto* at = object.if_contains("time");
    const auto* msg = object.if_contains("msg");
    EXPECT_TRUE(at && at->is_string() && std::regex_match(std::string(at->as_string()), time))
        << line;
    EXPECT_TRUE(msg && msg->is_string()) << line;
    // The parsed object keeps its members in the order of the text, so the first one here is the
    // first one written.
    EXPECT_EQ(object.begin()->key(), "time") << line;
    lines.push_back(object);
  }
  return lines;
}

// Gives an empty string when the member is missing or not a string, so a comparison fails with a
// readable value where at() would throw.
std::string msg(const boost::json::object& line) {
  const auto* value = line.if_contains("msg");
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

// Holds the Redis server and upstream but no gateway, since one test needs an unreachable upstream
// and another runs the binary with settings of its own.
class JsonLog : public ::testing::Test {
 protected:
  JsonLog() { redis_.run({"HSET", "settings", "api-key", kKey}); }

  // Taking the upstream's URL as an argument lets a test point the gateway at a port where nothing
  // listens.
  std::unique_ptr<Gateway> start(const std::string& upstream_url) {
    return std::make_unique<Gateway>(redis_.address(), upstream_url,
                                     Gateway::Env{{"ZENFA_LOG_FORMAT", "json"}});
  }

  RedisServer redis_;
  FakeUpstream upstream_;
};

// Replies of every kind (proxied small and streamed large, the upstream's error, the
// gateway's own 404 and 403): each gets one line whose fields are what the client saw.
TEST_F(JsonLog, RequestLinesCarryTheirFields) {
  // The answer depends on the request: 100000 bytes for the component list, a plain-text 500 for
  // any DELETE and a short JSON object for the rest. The last two cases, sent without a key, get
  // the gateway's own 404 and 403.
  upstream_.respond([](const testing_support::RecordedRequest& req) {
    if (req.target == "/v1.0/component") {
      return CannedResponse{200, {{"Content-Type", "application/json"}}, std::string(100000, 'z')};
    }
    if (req.method == "DELETE") {
      return CannedResponse{500, {{"Content-Type", "text/plain"}}, "upstream broke"};
    }
    return CannedResponse{200, {{"Content-Type", "application/json"}}, "{\"ok\":1}"};
  });
  auto gateway = start(upstream_.base_url());
  struct Case {
    std::string route, method, target;
    Headers headers;
    unsigned status;
  };
  // The targets must differ, as they serve as map keys further down. %41 has to be logged as sent,
  // not decoded to A, and the quotes in the fourth target have to be escaped in the log and come
  // back unchanged from the parser.
  const std::vector<Case> cases = {
      {"GetDeviceStatistics", "GET", "/v1.0/device/7/statistics?from=1&to=%41", kAuth, 200},
      {"GetListOfComponents", "GET", "/v1.0/component", kAuth, 200},
      {"DeleteDevice", "DELETE", "/v1.0/device/9", kAuth, 500},
      {"Unknown", "GET", "/v2.0/x?q=\"quoted\"", {}, 404},
      {"GetVersion", "GET", "/v1.0/version", {}, 403},
  };
  std::map<std::string, std::size_t> body_sizes;  // by target
  for (const auto& c : cases) {
    auto res = gateway->request(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.target;
    // The size is taken from what the client received, not from what the upstream sent, so the
    // gateway's own error bodies are covered as well.
    body_sizes[c.target] = res.body.size();
  }
  for (const auto& c : cases) {
    // Waiting for each route's line before the log is read keeps a line that is written late from
    // being missed.
    ASSERT_TRUE(gateway->wait_for_log("\"route\":\"" + c.route + "\"")) << gateway->log();
  }

  auto lines = json_lines(gateway->log());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(msg(lines.front()),
            "Vantorix Zenfa Server is running at " + gateway->listen_address() + kEllipsis);
  // Only time and msg: lines that do not belong to a request carry no further fields.
  EXPECT_EQ(lines.front().size(), 2u);
  bool error_line = false;
  std::map<std::string, boost::json::object> by_target;
  for (const auto& line : lines) {
    if (msg(line) == "Error 404: The requested URI is not found") error_line = true;
    // Tells request lines from others, such as the start line and the 404 error line that is
    // looked for just above.
    if (!line.contains("route")) continue;
    // A second line for the same target would overwrite the first in the map, so duplicates have
    // to be caught before the assignment.
    EXPECT_EQ(by_target.count(std::string(line.at("target").as_string())), 0u);
    by_target[std::string(line.at("target").as_string())] = line;
  }
  EXPECT_TRUE(error_line) << gateway->log();
  EXPECT_EQ(by_target.size(), cases.size()) << gateway->log();
  const std::vector<std::string> keys = {"time",   "msg",    "route", "remote",     "method",
                                         "target", "status", "bytes", "duration_ms"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto found = by_target.find(c.target);
    ASSERT_NE(found, by_target.end());
    const auto& line = found->second;
    std::vector<std::string> names;
    for (const auto& member : line) names.emplace_back(member.key());
    // Compares names and order together, so an added, missing or moved field fails.
    EXPECT_EQ(names, keys);
    EXPECT_EQ(line.at("route").as_string(), c.route);
    EXPECT_EQ(line.at("method").as_string(), c.method);
    const std::string remote(line.at("remote").as_string());
    EXPECT_TRUE(std::regex_match(remote, std::regex(R"(127\.0\.0\.1:\d+)"))) << remote;
    // Asserted before the value is read: a number written as a string, such as "200", would make
    // as_int64 throw.
    ASSERT_TRUE(line.at("status").is_int64());
    EXPECT_EQ(line.at("status").as_int64(), c.status);
    ASSERT_TRUE(line.at("bytes").is_int64());
    EXPECT_EQ(line.at("bytes").as_int64(), static_cast<std::int64_t>(body_sizes[c.target]));
    ASSERT_TRUE(line.at("duration_ms").is_int64());
    const std::int64_t ms = line.at("duration_ms").as_int64();
    EXPECT_GE(ms, 0);
    // The message is the line the text format writes.
    EXPECT_EQ(msg(line), "[" + c.route + "] " + remote + " " + c.method + " " + c.target + " " +
                             std::to_string(ms) + " ms");
  }
}

// An upstream that cannot be reached: the proxy's error line and the request line follow
// the format too.
TEST_F(JsonLog, ErrorLinesAreJson) {
  // The port was just found free and nothing is started on it, so connecting to it is refused.
  auto gateway = start("http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/");
  auto res = gateway->request("GET", "/v1.0/version", kAuth);
  EXPECT_EQ(res.status, 400u);
  ASSERT_TRUE(gateway->wait_for_log("\"route\":\"GetVersion\"")) << gateway->log();
  auto lines = json_lines(gateway->log());
  // At least the start line, the proxy's error and the request line. The checks below count from
  // the end: the error comes directly before the request line, which is the last one.
  ASSERT_GE(lines.size(), 3u);
  const auto& error = lines[lines.size() - 2];
  EXPECT_EQ(msg(error).rfind("Error 400: ", 0), 0u) << msg(error);
  EXPECT_NE(msg(error).find("connection refused"), std::string::npos) << msg(error);
  EXPECT_EQ(error.size(), 2u);
  const auto& request = lines.back();
  EXPECT_EQ(request.at("status").as_int64(), 400);
  EXPECT_EQ(request.at("bytes").as_int64(), static_cast<std::int64_t>(res.body.size()));
}

// Start-up failures, before and after the start line, end with JSON lines as well.
TEST_F(JsonLog, FatalStartUpFailuresAreJson) {
  const std::string listen = "127.0.0.1:" + std::to_string(testing_support::free_port());
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> msgs;
  };
  // A bad setting stops the process before the start line, so one message is expected. Port 99999
  // lies above the highest port, 65535, but is only rejected when the listener is opened, after
  // the start line, so there are two.
  const std::vector<Case> cases = {
      {"invalid setting",
       {{"ZENFA_HEADER_TIMEOUT", "1m"}},
       {"invalid ZENFA_HEADER_TIMEOUT value \"1m\": want a whole number of seconds"}},
      {"listener failure",
       {{"ZENFA_LISTEN", "127.0.0.1:99999"}},
       {"Vantorix Zenfa Server is running at 127.0.0.1:99999" + kEllipsis,
        "listen tcp: address 99999: invalid port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> env = {{"REDIS_HOST", redis_.address()},
                                                             {"REDIS_SSL", std::nullopt},
                                                             {"REDIS_DATABASE", std::nullopt},
                                                             {"REDIS_USER", std::nullopt},
                                                             {"REDIS_PASSWORD", std::nullopt},
                                                             {"VANTORIX_URL", upstream_.base_url()},
                                                             {"VANTORIX_URL_CA", std::nullopt},
                                                             {"VANTORIX_URL_KEY", std::nullopt},
                                                             {"VANTORIX_URL_CERT", std::nullopt},
                                                             {"ZENFA_LISTEN", listen},
                                                             {"ZENFA_HEADER_TIMEOUT", std::nullopt},
                                                             {"ZENFA_IDLE_TIMEOUT", std::nullopt},
                                                             {"ZENFA_LOG_FORMAT", "json"}};
    // Applied last so that a case's value replaces the base one, as ZENFA_LISTEN does in the
    // second case.
    for (const auto& [k, v] : c.env) env[k] = v;
    testing_support::Process p(testing_support::gateway_binary(), {}, env);
    auto status = p.wait(60s);
    // No status means that the process was still running after 60 seconds; the test stops here, as
    // there is nothing to compare.
    ASSERT_TRUE(status.has_value()) << p.output();
    EXPECT_EQ(*status, 1) << p.output();
    std::vector<std::string> msgs;
    for (const auto& line : json_lines(p.output())) msgs.push_back(msg(line));
    EXPECT_EQ(msgs, c.msgs) << p.output();
  }
}

}  // namespace
