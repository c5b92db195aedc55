// The cost of one request-log line, as the gateway's Logger writes it, in both formats:
// written at once (the first line of a turn) and gathered in a turn's batch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/log/log.h"

namespace {

namespace log = platform::log;

constexpr std::string_view kMessage =
    "[GetDeviceStatistics] 127.0.0.1:50412 GET /v1.0/device/1/statistics 0 ms";

void line(benchmark::State& state, log::Format format, bool batched) {
  const int null = ::open("/dev/null", O_WRONLY);
  log::set_fd_for_testing(null);
  log::set_format(format);
  if (batched) log::batch_lines_on_this_thread([] {});
  const log::Field fields[] = {
      {"route", "GetDeviceStatistics"},
      {"remote", "127.0.0.1:50412"},
      {"method", "GET"},
      {"target", "/v1.0/device/1/statistics"},
      {"status", 200},
      {"bytes", 42},
      {"duration_ms", 0},
  };
  int n = 0;
  for (auto _ : state) {
    log::write_fields(kMessage, fields);
    // A turn of 16 lines: the first written at once, the others gathered.
    if (batched && ++n % 16 == 0) log::flush();
  }
  log::batch_lines_on_this_thread({});
  log::set_fd_for_testing(STDERR_FILENO);
  log::set_format(log::Format::text);
  ::close(null);
}

void BM_TextLine(benchmark::State& state) { line(state, log::Format::text, false); }
void BM_TextLineBatched(benchmark::State& state) { line(state, log::Format::text, true); }
void BM_JsonLine(benchmark::State& state) { line(state, log::Format::json, false); }
void BM_JsonLineBatched(benchmark::State& state) { line(state, log::Format::json, true); }
BENCHMARK(BM_TextLine);
BENCHMARK(BM_TextLineBatched);
BENCHMARK(BM_JsonLine);
BENCHMARK(BM_JsonLineBatched);

}  // namespace
