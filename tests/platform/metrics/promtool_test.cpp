// A scrape with every kind of family and awkward label values, checked by Prometheus's own
// parser and linter (promtool, from Debian's prometheus package) when it is installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/metrics/process_metrics.h"
#include "platform/metrics/registry.h"

namespace {

namespace metrics = platform::metrics;

// Builds a registry holding counters, gauges, a histogram and computed families, writes one scrape
// to a temporary file and has promtool check it. The search along PATH comes first and returns an
// empty string when nothing executable is found, in which case the test is skipped. Both a zero
// exit status and an empty report are required.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH stands for the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(MetricsPromtool, AcceptsAScrapeOfEveryKind) {
  const std::string promtool = find_on_path("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not on PATH";

  metrics::Registry registry;
  ASSERT_FALSE(metrics::add_process_metrics(registry));
  auto requests = registry
                      .counter("http_requests_total", "Requests served, by \"route\".\nSee \\docs.",
                               {"route", "method", "code"})
                      .value();
  auto in_flight = registry.gauge("http_requests_in_flight", "Requests being served.", {}).value();
  auto duration = registry
                      .histogram("http_request_duration_seconds", "Time to serve a request.",
                                 {"route"}, {0.005, 0.01, 0.1, 1, 10})
                      .value();
  ASSERT_FALSE(registry.computed_gauge(
      "upstream_idle_connections", "Idle upstream connections.", {"upstream"}, [] {
        // The second upstream holds a quote, a backslash and a newline, so computed families have
        // their escaping checked too.
        return std::vector<metrics::Sample>{{{"http://a:8080"}, 3}, {{"b\"\\\n"}, 0}};
      }));
  ASSERT_FALSE(registry.computed_counter("upstream_dials_total", "Upstream dials.", {}, [] {
    return std::vector<metrics::Sample>{{{}, 12}};
  }));
  const char* tricky[] = {
      "/v1/websites/{id}", "quote\"d",      "back\\slash", "new\nline", "",
      "caf\xc3\xa9",       "bad \xff byte", "}{,= ",       "\\n",
  };
  for (const char* route : tricky) {
    requests.add({route, "GET", "200"});
    duration.observe({route}, 0.042);
  }
  // These reach unusual numbers: a fractional counter, a histogram sum of +Inf and a negative
  // gauge in exponent form.
  requests.add({"/", "POST", "500"}, 2.5);
  duration.observe({"/"}, std::numeric_limits<double>::infinity());
  in_flight.add({}, -1e-7);

  char path[] = "/tmp/zenfa-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(path) << registry.scrape();
  // Standard error is merged in, because popen passes on standard output alone and complaints
  // would be missing from the report.
  const std::string command = promtool + " check metrics < " + path + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string report;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) report.append(buf, n);
  const int status = ::pclose(out);
  // Read back before the unlink, so a failure message shows the very text promtool was given.
  std::ifstream scraped(path);
  const std::string text((std::istreambuf_iterator<char>(scraped)), {});
  ::unlink(path);
  EXPECT_EQ(status, 0) << report << "\n" << text;
  EXPECT_EQ(report, "") << text;
}

}  // namespace
