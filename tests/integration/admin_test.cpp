// The admin listener through the executable: health, readiness as the store goes and comes
// back, each metric family moving when its event happens, and the scrape as Prometheus's
// own tools read it (promtool, and a real Prometheus server scraping the listener).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zenfa/version.h"
#include "tests/integration/store_fixture.h"
#include "tests/support/polling.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace handler_tests {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::free_port;
using testing_support::Process;
using testing_support::series;

// The path of a program on PATH, or "".
std::string find_program(const std::string& name) {
  // The shell's own `command -v` does the lookup, so PATH is read as the shell reads it. `name`
  // goes into the command text unquoted and must be a plain word such as "promtool".
  FILE* pipe = ::popen(("command -v " + name + " 2>/dev/null").c_str(), "r");
  if (!pipe) return "";
  char buffer[512] = {};
  // A program that isn't found prints nothing, so fgets returns null and the path stays "", which
  // callers take as "not installed".
  std::string path = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  ::pclose(pipe);
  // The shell ends the path with a newline, which would otherwise become part of the file name
  // handed to Process.
  if (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// Gives each test its own store, fake upstream and gateway, so counters start afresh and a test
// may stop the store or damage its data without touching the next one. Requests go in by two
// doors: admin() and what builds on it use the admin port, while authorized() and send() use the
// gateway's public side with the access key.
class AdminTest : public ::testing::Test {
 protected:
  // The gateway's settings are built from the port, the store and the upstream, which are declared
  // before it and so exist by now. Keep-alive is switched on for the checks on reused and idle
  // upstream connections.
  AdminTest()
      : gateway_(redis_.address(), upstream_.base_url(),
                 {{"ZENFA_ADMIN_LISTEN", "127.0.0.1:" + std::to_string(admin_port_)},
                  {"ZENFA_UPSTREAM_KEEPALIVE", "on"}}) {
    redis_.run({"HSET", "settings", "api-key", kKey});
  }

  HttpResponse admin(const std::string& method, const std::string& target) const {
    return testing_support::http_request(admin_port_, method, target);
  }
  std::string scrape() const { return admin("GET", "/metrics").body; }
  // A series absent from the scrape reads as 0, so a counter that has not appeared yet can still
  // serve as a starting point.
  double value(const std::string& name) const { return series(scrape(), name).value_or(0); }
  // With an empty body the content type is passed as "", and send() then leaves the header out.
  HttpResponse authorized(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return send(method, target, body.empty() ? "" : kJson, body);
  }
  HttpResponse send(const std::string& method, const std::string& target,
                    const std::string& content_type, const std::string& body) {
    Headers headers = {{"Authorization", "Bearer " + kKey}};
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    return gateway_.request(method, target, headers, body);
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the gateway starts after what it connects to and goes away first.
  int admin_port_ = free_port();
  RedisServer redis_;
  FakeUpstream upstream_;
  Gateway gateway_;
};

TEST_F(AdminTest, AnswersItsThreePathsAndNothingElse) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "ok"},
      {"GET", "/healthz?verbose=1", 200, "ok"},
      {"GET", "/readyz", 200, "ok"},
      {"GET", "/metrics", 200, ""},
      {"GET", "/", 404, ""},
      {"GET", "/v1.0/device/d/statistics", 404, ""},  // none of the gateway's routes
      {"POST", "/metrics", 405, ""},
      {"HEAD", "/healthz", 405, ""},
      {"DELETE", "/readyz", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = admin(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "GET");
    }
  }
  // Scraped after the table's requests, so if admin requests were counted as gateway requests,
  // they would show up in the last check below.
  HttpResponse metrics = admin("GET", "/metrics");
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // A missing series gives an empty optional, which does not equal 1, so this also fails when the
  // version label differs.
  EXPECT_EQ(series(metrics.body,
                   "zenfa_build_info{version=\"" + std::string(zenfa_build::version) + "\"}"),
            1);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    EXPECT_GT(series(metrics.body, name).value_or(0), 0) << name;
  }
  // The admin listener's own requests are not the gateway's.
  EXPECT_EQ(metrics.body.find("zenfa_http_requests_total{"), std::string::npos) << metrics.body;
}

TEST_F(AdminTest, ReadinessFollowsTheStore) {
  redis_.stop();
  // The gateway may take a moment to notice that the store is gone, hence the polling. The reason
  // must start with "store: " (rfind from position 0 is a prefix test) and stay on one line.
  ASSERT_TRUE(eventually([&] {
    HttpResponse r = admin("GET", "/readyz");
    return r.status == 503 && r.body.rfind("store: ", 0) == 0 &&
           r.body.find('\n') == std::string::npos;
  })) << admin("GET", "/readyz").body;
  EXPECT_EQ(admin("GET", "/healthz").status, 200u) << "alive all along";
  // The gateway process is not restarted here: it has to find the store again by itself.
  redis_.start();
  EXPECT_TRUE(eventually([&] { return admin("GET", "/readyz").status == 200; }))
      << admin("GET", "/readyz").body;
}

TEST_F(AdminTest, EachFamilyMovesWithItsEvent) {
  upstream_.respond([](const testing_support::RecordedRequest& r) {
    if (r.method == "PUT") {
      return CannedResponse{200, {{"Content-Type", kJson}}, R"({"domain":"w.com"})"};
    }
    return CannedResponse{200, {{"Content-Type", kJson}}, R"({"id":"d"})"};
  });
  const std::string stats = "/v1.0/device/d/statistics";
  // One event and the exact change expected in each series it names. Series that are not listed
  // are not checked.
  struct Case {
    std::string name;
    std::function<void()> act;
    std::map<std::string, double> moves;  // series -> by how much
  };
  const std::vector<Case> cases = {
      {"a forwarded request",
       [&] { ASSERT_EQ(authorized("GET", stats).status, 200u); },
       {{R"(zenfa_http_requests_total{route="GetDeviceStatistics",method="GET",code="200"})", 1},
        {R"(zenfa_http_request_duration_seconds_count{route="GetDeviceStatistics"})", 1},
        {R"(zenfa_upstream_requests_total{outcome="200"})", 1},
        {"zenfa_upstream_request_duration_seconds_count", 1},
        {R"(zenfa_store_commands_total{command="HGET",result="ok"})", 1},
        {R"(zenfa_store_command_duration_seconds_count{command="HGET"})", 1}}},
      {"no token",
       [&] { ASSERT_EQ(gateway_.request("GET", stats).status, 403u); },
       {{R"(zenfa_auth_refusals_total{reason="missing_header"})", 1},
        {R"(zenfa_http_requests_total{route="GetDeviceStatistics",method="GET",code="403"})", 1}}},
      {"a wrong token",
       [&] {
         ASSERT_EQ(gateway_.request("GET", stats, {{"Authorization", "Bearer nope"}}).status, 403u);
       },
       {{R"(zenfa_auth_refusals_total{reason="wrong_token"})", 1}}},
      {"a malformed header",
       [&] {
         // A scheme with no token after it counts as malformed, whereas "Bearer nope" above is
         // well formed and merely wrong.
         ASSERT_EQ(gateway_.request("GET", stats, {{"Authorization", "Basic"}}).status, 403u);
       },
       {{R"(zenfa_auth_refusals_total{reason="malformed_header"})", 1}}},
      {"an unknown path, with a method of the client's own",
       [&] {
         // The method label becomes "other" and the route "none", so names made up by a client do
         // not create new series. The GET to the same path keeps its method name and moves a
         // separate series.
         ASSERT_EQ(gateway_.request("BREW", "/coffee").status, 404u);
         ASSERT_EQ(gateway_.request("GET", "/coffee").status, 404u);
       },
       {{R"(zenfa_http_requests_total{route="none",method="other",code="404"})", 1},
        {R"(zenfa_http_requests_total{route="none",method="GET",code="404"})", 1}}},
      {"a website saved",
       [&] {
         ASSERT_EQ(authorized("PUT", "/v1.0/website/w.com", R"({"domain":"w.com"})").status, 200u);
       },
       {{R"(zenfa_website_saves_total{outcome="written"})", 1},
        {R"(zenfa_store_commands_total{command="EXEC",result="ok"})", 1},
        {R"(zenfa_store_commands_total{command="WATCH",result="ok"})", 1}}},
      {"a store that answers with an error",
       [&] {
         // Leaves a plain string where the gateway expects a hash, so its HGET gets a type error
         // from Redis. The request must then be refused with 403.
         redis_.run({"DEL", "settings"});
         redis_.run({"SET", "settings", "not a hash"});
         ASSERT_EQ(authorized("GET", stats).status, 403u);
         // The string has to go first, since HSET on it would fail with the same type error. Later
         // requests in this test need the key back.
         redis_.run({"DEL", "settings"});
         redis_.run({"HSET", "settings", "api-key", kKey});
       },
       {{R"(zenfa_auth_refusals_total{reason="store_error"})", 1},
        {R"(zenfa_store_commands_total{command="HGET",result="error"})", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters add up over the cases, so each case is measured against its own starting scrape.
    std::string before = scrape();
    c.act();
    // A request's counts are made after its reply went out: poll for them.
    std::string after;
    EXPECT_TRUE(eventually(
        [&] {
          after = scrape();
          for (const auto& [name, by] : c.moves) {
            // The change must match exactly: going from 0 to 1 passes for 1, while 0 to 2 keeps
            // failing until the time runs out, as a counter does not come back down.
            if (series(after, name).value_or(0) - series(before, name).value_or(0) != by)
              return false;
          }
          return true;
        },
        10s))
        << after;
  }
  // Each serving thread keeps its own upstream connections: requests on new client
  // connections go to the threads in turn, so within a few of them one finds a kept one.
  const double reused = value("zenfa_upstream_connections_reused_total");
  // Stops as soon as the counter has moved, and gives up after 32 requests.
  for (int i = 0; i < 32 && value("zenfa_upstream_connections_reused_total") == reused; ++i) {
    ASSERT_EQ(authorized("GET", stats).status, 200u);
  }
  EXPECT_GT(value("zenfa_upstream_connections_reused_total"), reused);
  // The idle connections kept after those requests.
  EXPECT_TRUE(eventually([&] { return value("zenfa_upstream_connections_idle") >= 1; }));
}

TEST_F(AdminTest, PromtoolAcceptsAScrapeTakenUnderLoad) {
  if (find_program("promtool").empty()) GTEST_SKIP() << "promtool is not installed";
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop variable changes while the threads run. The rest is held by
    // reference, which works because the threads are joined before the test returns.
    clients.emplace_back([&, i] {
      // The replies are ignored, as these requests only keep the counters moving during the
      // scrapes. The two paths feed different route labels.
      for (int n = 0; n < 200 && !stop; ++n) {
        authorized("GET", "/v1.0/device/d" + std::to_string(i) + "/statistics");
        gateway_.request("GET", "/nowhere");
      }
    });
  }
  std::string text;
  for (int i = 0; i < 5; ++i) text = scrape();
  stop = true;
  // Joined before the assertion below, which can return from the test: destroying a thread that is
  // still joinable would end the process.
  for (auto& t : clients) t.join();

  const std::string path = ::testing::TempDir() + "/zenfa_scrape.txt";
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before promtool reads it.
  std::ofstream(path) << text;
  // Standard error is merged into the pipe so that promtool's complaints reach the failure
  // message.
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
  // Waits for promtool to end. The status is 0 only if it exited with code 0.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << said << "\n" << text;
  std::remove(path.c_str());
}

TEST_F(AdminTest, PrometheusScrapesTheListener) {
  const std::string binary = find_program("prometheus");
  if (binary.empty()) GTEST_SKIP() << "prometheus is not installed";
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                    ("zenfa_prometheus_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Scraping each second, instead of Prometheus's default of once a minute, lets the 60-second
  // waits below see several scrapes.
  std::ofstream(dir / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n"
      << "scrape_configs:\n  - job_name: zenfa\n    static_configs:\n"
      << "      - targets: ['127.0.0.1:" << admin_port_ << "']\n";
  const int web_port = free_port();
  Process prometheus(
      binary,
      {"--config.file=" + (dir / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir / "data").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(web_port), "--log.level=warn"},
      {});
  // An exception becomes ordinary text, so the polling goes on while Prometheus is still starting.
  auto api = [&](const std::string& target) -> std::string {
    try {
      return testing_support::http_request(web_port, "GET", target).body;
    } catch (const std::exception& e) {
      return e.what();  // not listening yet
    }
  };
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(authorized("GET", "/v1.0/device/d/statistics").status, 200u);

  EXPECT_TRUE(eventually(
      [&] { return api("/api/v1/targets").find("\"health\":\"up\"") != std::string::npos; }, 60s))
      << api("/api/v1/targets") << prometheus.output();
  // Prometheus gives a sample as a timestamp and a quoted value, such as
  // "value":[1700000000.5,"7"]. The quote before the 7 keeps 17 from matching.
  const std::regex seven(R"("value":\[[0-9.]+,"7"\])");
  // Decoded, the selector is {route="GetDeviceStatistics"}. The sum folds its method and code
  // series into one number, which should reach the seven requests sent above.
  const std::string query =
      "/api/v1/query?query=sum(zenfa_http_requests_total%7Broute%3D%22GetDeviceStatistics%22%7D)";
  EXPECT_TRUE(eventually([&] { return std::regex_search(api(query), seven); }, 60s))
      << api(query) << prometheus.output();
  // Signal 15 is SIGTERM, which asks Prometheus to shut down. Waiting for it comes before the
  // removal because its data lies in the same directory.
  prometheus.kill(15);
  prometheus.wait(10s);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace handler_tests
