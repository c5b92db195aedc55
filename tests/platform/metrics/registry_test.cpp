// Families, per-thread shards summed at scrape, computed families, and the scrape's text.
#include "platform/metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "samples.h"

namespace {

namespace metrics = platform::metrics;
using metrics_test::samples;

// Drives a metrics registry through its public calls and reads the outcome from scrape(), either
// as whole text or as a map from series to value text. Registration hands back a handle or an
// error, and updates then go through the handle with label values in the declared order. Updates
// from several threads must add up in one scrape, even after a thread has ended or while others
// still run. Computed families have no handle: their callback supplies the samples at scrape time.
// Most tests build their own registry, so names and counts do not carry over.
TEST(MetricsRegistry, ScrapeWritesFamiliesInRegistrationOrderAndSeriesSorted) {
  metrics::Registry registry;
  auto requests =
      registry.counter("http_requests_total", "Requests served.", {"route", "method", "code"})
          .value();
  auto in_flight = registry.gauge("http_requests_in_flight", "Requests being served.", {}).value();
  auto duration = registry
                      .histogram("http_request_duration_seconds", "Time to \\serve\\\na request.",
                                 {"route"}, {0.005, 0.1, 1})
                      .value();
  auto errors = registry.counter("upstream_errors_total", "Upstream errors.", {"upstream"});
  ASSERT_TRUE(errors);                                           // never updated: left out
  ASSERT_TRUE(registry.counter("panics_total", "Panics.", {}));  // no labels: 0 from the start
  // This call returns an error rather than a handle, so false means success.
  ASSERT_FALSE(
      registry.computed_gauge("upstream_idle_connections", "Idle connections.", {"upstream"}, [] {
        // Unsorted and with "b" twice on purpose: the scrape sorts the series and adds equal label
        // sets, giving b = 2 + 3 = 5.
        return std::vector<metrics::Sample>{{{"b"}, 2}, {{"a"}, 1}, {{"b"}, 3}};
      }));

  const std::string route = "/v1/websites";
  requests.add({route, "GET", "200"});
  requests.add({"/v1/servers", "POST", "201"});
  requests.add({route, "GET", "200"}, 2);
  requests.add({route, "DELETE", "404"});
  in_flight.add({}, 3);
  in_flight.add({}, -1);
  // Each value is a sum of powers of two, so the total 8.56640625 is exact in whatever order it is
  // added. Buckets are cumulative: 0.00390625 is within 0.005, 0.0625 joins it at 0.1, 0.5 at 1
  // and 8 at +Inf, giving 1, 2, 3, 4.
  for (double seconds : {8.0, 0.00390625, 0.5, 0.0625}) duration.observe({route}, seconds);
  duration.observe({"/v1/servers"}, 0.0625);

  EXPECT_EQ(registry.scrape(),
            "# HELP http_requests_total Requests served.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{route=\"/v1/servers\",method=\"POST\",code=\"201\"} 1\n"
            "http_requests_total{route=\"/v1/websites\",method=\"DELETE\",code=\"404\"} 1\n"
            "http_requests_total{route=\"/v1/websites\",method=\"GET\",code=\"200\"} 3\n"
            "# HELP http_requests_in_flight Requests being served.\n"
            "# TYPE http_requests_in_flight gauge\n"
            "http_requests_in_flight 2\n"
            "# HELP http_request_duration_seconds Time to \\\\serve\\\\\\na request.\n"
            "# TYPE http_request_duration_seconds histogram\n"
            "http_request_duration_seconds_bucket{route=\"/v1/servers\",le=\"0.005\"} 0\n"
            "http_request_duration_seconds_bucket{route=\"/v1/servers\",le=\"0.1\"} 1\n"
            "http_request_duration_seconds_bucket{route=\"/v1/servers\",le=\"1\"} 1\n"
            "http_request_duration_seconds_bucket{route=\"/v1/servers\",le=\"+Inf\"} 1\n"
            "http_request_duration_seconds_sum{route=\"/v1/servers\"} 0.0625\n"
            "http_request_duration_seconds_count{route=\"/v1/servers\"} 1\n"
            "http_request_duration_seconds_bucket{route=\"/v1/websites\",le=\"0.005\"} 1\n"
            "http_request_duration_seconds_bucket{route=\"/v1/websites\",le=\"0.1\"} 2\n"
            "http_request_duration_seconds_bucket{route=\"/v1/websites\",le=\"1\"} 3\n"
            "http_request_duration_seconds_bucket{route=\"/v1/websites\",le=\"+Inf\"} 4\n"
            "http_request_duration_seconds_sum{route=\"/v1/websites\"} 8.56640625\n"
            "http_request_duration_seconds_count{route=\"/v1/websites\"} 4\n"
            "# HELP panics_total Panics.\n"
            "# TYPE panics_total counter\n"
            "panics_total 0\n"
            "# HELP upstream_idle_connections Idle connections.\n"
            "# TYPE upstream_idle_connections gauge\n"
            "upstream_idle_connections{upstream=\"a\"} 1\n"
            "upstream_idle_connections{upstream=\"b\"} 5\n");
}

// Guards the key that tells series apart. Joining the values with a space or comma would merge "a
// b","c" with "a","b c", and dropping empty values would merge "","x" with "x","".
TEST(MetricsRegistry, LabelSetsThatJoinAlikeStayApart) {
  metrics::Registry registry;
  auto hits = registry.counter("hits_total", "Hits.", {"a", "b"}).value();
  const std::vector<std::vector<std::string_view>> label_sets = {
      {"a b", "c"}, {"a", "b c"}, {"", "x"}, {"x", ""}, {"a,b", ""}, {"a", ",b"}, {"", ""},
  };
  for (const auto& labels : label_sets) hits.add(std::span(labels));
  const auto got = samples(registry.scrape());
  // A merged pair would leave fewer than seven series, and its count would be 2 instead of 1.
  ASSERT_EQ(got.size(), label_sets.size());
  for (const auto& [series, value] : got) EXPECT_EQ(value, "1") << series;
}

// Bounds are inclusive: 0.1 belongs to le="0.1", while the next double above it goes to le="0.5".
// NaN compares false with any bound, yet must still be counted, so it belongs in +Inf.
TEST(MetricsRegistry, ObservationsFallInTheFirstBucketWhoseBoundHoldsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::string> le = {"-1", "0.1", "0.5", "1", "+Inf"};
  struct Case {
    double value;
    std::size_t bucket;  // index into le
  };
  const Case cases[] = {
      {-2, 0},
      {-1, 0},
      {-inf, 0},
      {-0.5, 1},
      {0, 1},
      {0.1, 1},
      {std::nextafter(0.1, 1.0), 2},
      {0.5, 2},
      {1, 3},
      {1.0000001, 4},
      {inf, 4},
      {std::nan(""), 4},
  };
  for (const auto& c : cases) {
    // A new registry per value leaves exactly one observation in the histogram, so each bucket
    // reads 0 or 1.
    metrics::Registry registry;
    auto h = registry.histogram("latency_seconds", "Latency.", {}, {-1, 0.1, 0.5, 1}).value();
    h.observe({}, c.value);
    const auto got = samples(registry.scrape());
    for (std::size_t i = 0; i < le.size(); ++i) {
      // Buckets are cumulative, so those before the expected index read 0 and the rest 1. For 0.5,
      // index 2, the buckets -1 and 0.1 are 0 while 0.5, 1 and +Inf are 1.
      EXPECT_EQ(got.at("latency_seconds_bucket{le=\"" + le[i] + "\"}"), i < c.bucket ? "0" : "1")
          << "value " << c.value << ", bucket le=" << le[i];
    }
    EXPECT_EQ(got.at("latency_seconds_count"), "1");
  }
}

TEST(MetricsRegistry, InvalidRegistrationsAreErrorsAndRegisterNothing) {
  struct Case {
    const char* what;
    // Reduces every kind of registration to its error, so handles of different types fit in one
    // table.
    std::function<platform::Error(metrics::Registry&)> reg;
    bool ok;
  };
  auto counter = [](std::string name, std::vector<std::string> labels) {
    // Captures by copy, because the returned lambda runs after this function's parameters are
    // gone.
    return [=](metrics::Registry& r) { return r.counter(name, "h", labels).error(); };
  };
  auto histogram = [](std::vector<std::string> labels, std::vector<double> bounds) {
    return
        [=](metrics::Registry& r) { return r.histogram("h_seconds", "h", labels, bounds).error(); };
  };
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // "le" is refused on histograms alone, where the scrape adds that label itself; a counter may
  // use it. Bounds must be finite and strictly rising, and an empty list is allowed. A name
  // belongs to one family whatever its kind, so a gauge cannot share a counter's name.
  const Case cases[] = {
      {"plain", counter("requests_total", {"route", "le"}), true},
      {"empty name", counter("", {}), false},
      {"dash", counter("http-requests", {}), false},
      {"digit first", counter("2xx_total", {}), false},
      {"bad label", counter("requests_total", {"status code"}), false},
      {"reserved label", counter("requests_total", {"__name__"}), false},
      {"empty label", counter("requests_total", {""}), false},
      {"label twice", counter("requests_total", {"route", "code", "route"}), false},
      {"taken name", counter("taken_total", {}), false},
      {"histogram", histogram({"route"}, {-1, 0, 0.5}), true},
      {"no bounds", histogram({}, {}), true},
      {"le on histogram", histogram({"le"}, {1}), false},
      {"bounds down", histogram({}, {1, 0.5}), false},
      {"bound twice", histogram({}, {0.5, 0.5}), false},
      {"NaN bound", histogram({}, {nan}), false},
      {"+Inf bound", histogram({}, {1, inf}), false},
      {"taken by a gauge",
       [](metrics::Registry& r) { return r.gauge("taken_total", "h", {}).error(); }, false},
      {"taken by a computed gauge",
       [](metrics::Registry& r) {
         return r.computed_gauge("taken_total", "h", {},
                                 [] { return std::vector<metrics::Sample>{}; });
       },
       false},
      {"no callback",
       [](metrics::Registry& r) { return r.computed_counter("c_total", "h", {}, nullptr); }, false},
  };
  for (const auto& c : cases) {
    metrics::Registry registry;
    // Takes the name that the "taken" cases collide with, and gives each failed case one known
    // series to find afterwards.
    ASSERT_TRUE(registry.counter("taken_total", "h", {}));
    const platform::Error e = c.reg(registry);
    EXPECT_EQ(static_cast<bool>(e), !c.ok) << c.what << ": " << e.message();
    // Only the family registered before is there (a label-less counter, so it shows).
    if (!c.ok) {
      EXPECT_EQ(samples(registry.scrape()).size(), 1u) << c.what;
    }
  }
}

// Four threads update the same three families and end before the scrape, so their counts must
// outlive them. The main thread adds to the gauge as well, which makes it a fifth contributor.
TEST(MetricsRegistry, ShardsOfThreadsThatEndedAreStillSummed) {
  metrics::Registry registry;
  auto requests = registry.counter("requests_total", "Requests.", {"route", "method"}).value();
  auto in_flight = registry.gauge("in_flight", "In flight.", {}).value();
  auto sizes = registry.histogram("size_bytes", "Sizes.", {"method"}, {1, 2}).value();
  const char* routes[] = {"/a", "/b", "/c"};
  // Divisible by 3, so each thread gives each route exactly 3333 updates, 13332 over four threads.
  constexpr int rounds = 9999;
  auto work = [&] {
    for (int i = 0; i < rounds; ++i) {
      requests.add({routes[i % 3], "GET"});
      in_flight.add({}, 1);
      sizes.observe({"GET"}, i % 3);  // 0, 1, 2: one each into le=1, le=1, le=2
    }
  };
  // Two threads at once, then two more one after the other, each ended before the scrape.
  std::thread first(work), second(work);
  first.join();
  second.join();
  // Each temporary thread is joined before the next starts, so the later one may take over
  // whatever the earlier one left behind without losing its counts.
  for (int i = 0; i < 2; ++i) std::thread(work).join();
  constexpr int threads = 4;
  // The threads add 39996 and this takes away 39991, leaving 5. One thread's share of a gauge can
  // be negative; just the sum has a meaning.
  in_flight.add({}, -(threads * rounds) + 5);  // requests started elsewhere end here

  const auto got = samples(registry.scrape());
  for (const char* route : routes) {
    EXPECT_EQ(got.at(std::string("requests_total{route=\"") + route + "\",method=\"GET\"}"),
              std::to_string(threads * rounds / 3));
  }
  EXPECT_EQ(got.at("in_flight"), "5");
  // Values 0 and 1 are both within le=1, so two thirds of the 39996 observations land there:
  // 26664.
  EXPECT_EQ(got.at("size_bytes_bucket{method=\"GET\",le=\"1\"}"),
            std::to_string(threads * rounds * 2 / 3));
  EXPECT_EQ(got.at("size_bytes_bucket{method=\"GET\",le=\"2\"}"), std::to_string(threads * rounds));
  EXPECT_EQ(got.at("size_bytes_count{method=\"GET\"}"), std::to_string(threads * rounds));
  // Each run of 0, 1, 2 adds 3 over three observations, so the sum equals the count.
  EXPECT_EQ(got.at("size_bytes_sum{method=\"GET\"}"), std::to_string(threads * rounds));
}

// A scrape during updates may miss the latest ones, but a series must never go down between
// scrapes or pass the number of updates made.
TEST(MetricsRegistry, ScrapesBesideUpdatesSeeCountsOnlyGrow) {
  metrics::Registry registry;
  auto requests = registry.counter("requests_total", "Requests.", {"worker"}).value();
  constexpr int workers = 2, rounds = 200000;
  std::atomic<int> running = workers;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // The worker number is captured by value because w changes as the loop goes on; the other
    // captures outlive the threads, which are joined below.
    threads.emplace_back([&, w] {
      const std::string worker = std::to_string(w);
      for (int i = 0; i < rounds; ++i) requests.add({worker});
      --running;
    });
  }
  std::vector<long> last(workers, 0);
  int scrapes = 0;
  // Scrapes at least once, even if the workers finish before the loop is reached.
  do {
    const auto got = samples(registry.scrape());
    for (int w = 0; w < workers; ++w) {
      auto it = got.find("requests_total{worker=\"" + std::to_string(w) + "\"}");
      // A labelled series does not exist until its first update, so a missing one counts as 0.
      const long now = it == got.end() ? 0 : std::stol(it->second);
      EXPECT_GE(now, last[w]);
      EXPECT_LE(now, rounds);
      last[w] = now;
    }
    ++scrapes;
  } while (running > 0);
  // Joining makes all updates visible to this thread, so the last scrape must show the exact total
  // rather than a lower bound.
  for (auto& t : threads) t.join();
  const auto got = samples(registry.scrape());
  for (int w = 0; w < workers; ++w) {
    EXPECT_EQ(got.at("requests_total{worker=\"" + std::to_string(w) + "\"}"),
              std::to_string(rounds));
  }
  EXPECT_GT(scrapes, 0);
}

// Both registries use the same family name on the same thread, so a per-thread lookup by name or
// position alone would mix their counts.
TEST(MetricsRegistry, RegistriesOnOneThreadKeepTheirOwnCounts) {
  // Held by pointer so that it can be destroyed halfway through the test; its handle is not used
  // after that.
  auto first = std::make_unique<metrics::Registry>();
  metrics::Registry second;
  auto a = first->counter("hits_total", "Hits.", {}).value();
  auto b = second.counter("hits_total", "Hits.", {}).value();
  a.add({});
  a.add({});
  b.add({}, 5);
  EXPECT_EQ(samples(first->scrape()).at("hits_total"), "2");
  EXPECT_EQ(samples(second.scrape()).at("hits_total"), "5");
  // A registry made where an ended one was gets no shard of the old one.
  first.reset();
  // The allocator may hand out the address just freed. If a thread found its shard by address
  // alone, the old count of 2 would carry over and the result would be 3, not 1.
  auto third = std::make_unique<metrics::Registry>();
  auto c = third->counter("hits_total", "Hits.", {}).value();
  c.add({});
  EXPECT_EQ(samples(third->scrape()).at("hits_total"), "1");
}

// Samples from a callback get the treatment of stored series: sorted by label values, summed when
// the labels are equal, and escaped. A sample with too few or too many label values is dropped
// without affecting the others.
TEST(MetricsRegistry, ComputedFamiliesAreReadAtEachScrape) {
  struct Case {
    const char* what;
    std::vector<metrics::Sample> samples;
    std::string text;  // the series lines, after HELP and TYPE
  };
  const Case cases[] = {
      {"none: left out", {}, ""},
      {"sorted",
       {{{"b", "x"}, 1}, {{"a", "y"}, 2}, {{"a", "x"}, 3}},
       "pool_idle{upstream=\"a\",zone=\"x\"} 3\n"
       "pool_idle{upstream=\"a\",zone=\"y\"} 2\n"
       "pool_idle{upstream=\"b\",zone=\"x\"} 1\n"},
      {"equal labels summed",
       {{{"a", "x"}, 1}, {{"a", "x"}, 2.5}},
       "pool_idle{upstream=\"a\",zone=\"x\"} 3.5\n"},
      {"wrong arity left out",
       {{{"a"}, 1}, {{"a", "x", "extra"}, 2}, {{"a", "x"}, 4}},
       "pool_idle{upstream=\"a\",zone=\"x\"} 4\n"},
      {"escaped",
       {{{"a\"b", "c\\d\ne"}, 1}},
       "pool_idle{upstream=\"a\\\"b\",zone=\"c\\\\d\\ne\"} 1\n"},
  };
  for (const auto& c : cases) {
    metrics::Registry registry;
    std::vector<metrics::Sample> now;
    // The callback reads now by reference, so the samples assigned later show up without
    // registering again.
    ASSERT_FALSE(registry.computed_gauge("pool_idle", "Idle connections.", {"upstream", "zone"},
                                         [&now] { return now; }));
    // With no samples the family is left out whole, HELP and TYPE lines included.
    EXPECT_EQ(registry.scrape(), "") << c.what;
    now = c.samples;
    const std::string header = "# HELP pool_idle Idle connections.\n# TYPE pool_idle gauge\n";
    EXPECT_EQ(registry.scrape(), c.text.empty() ? "" : header + c.text) << c.what;
  }

  metrics::Registry registry;
  double dials = 0;
  ASSERT_FALSE(registry.computed_counter("dials_total", "Dials.", {}, [&dials] {
    return std::vector<metrics::Sample>{{{}, dials}};
  }));
  // Changed after registration, so a value read at that time would show 0 instead of 7.
  dials = 7;
  EXPECT_EQ(registry.scrape(),
            "# HELP dials_total Dials.\n# TYPE dials_total counter\ndials_total 7\n");
}

}  // namespace
