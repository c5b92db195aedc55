// The cost of an update on the request path: a counter with route, method and code, and a
// latency histogram, on label sets the thread has seen before. With more threads each
// writes its own shard, so the time per update should not grow with the thread count.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/metrics/registry.h"

namespace {

namespace metrics = platform::metrics;

metrics::Registry registry;
const metrics::Counter requests =
    registry.counter("http_requests_total", "Requests.", {"route", "method", "code"}).value();
const metrics::Histogram duration =
    registry
        .histogram("http_request_duration_seconds", "Latency.", {"route"},
                   {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5})
        .value();

void BM_CounterAdd3Labels(benchmark::State& state) {
  const std::string route = "/v1/websites/{id}", method = "GET", code = "200";
  for (auto _ : state) requests.add({route, method, code});
}
BENCHMARK(BM_CounterAdd3Labels)->Threads(1)->Threads(2);

// Rotating over 48 label sets, as a gateway serving many routes does.
void BM_CounterAdd3LabelsManySeries(benchmark::State& state) {
  std::vector<std::string> routes;
  for (int i = 0; i < 16; ++i) routes.push_back("/v1/route" + std::to_string(i) + "/{id}");
  const std::string methods[] = {"GET", "POST", "DELETE"};
  std::size_t i = 0;
  for (auto _ : state) {
    requests.add({routes[i % 16], methods[i % 3], "200"});
    ++i;
  }
}
BENCHMARK(BM_CounterAdd3LabelsManySeries);

void BM_HistogramObserve(benchmark::State& state) {
  const std::string route = "/v1/websites/{id}";
  double seconds = 0.0003;
  for (auto _ : state) {
    duration.observe({route}, seconds);
    seconds = seconds < 3 ? seconds * 1.7 : 0.0003;
  }
}
BENCHMARK(BM_HistogramObserve);

}  // namespace
