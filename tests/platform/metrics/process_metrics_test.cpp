// The process metrics: /proc parsing on fixed texts, then the live values against other
// sources of the same facts.
#include "platform/metrics/process_metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "samples.h"

namespace {

namespace metrics = platform::metrics;
using metrics_test::samples;

// The fields after the command name: state, then proc(5)'s fields 4 to 52.
std::string stat_tail(int utime, int stime, int start, long vsize, long rss) {
  // These are fields 3 to 13, so utime and stime land on 14 and 15. The parser finds values by
  // position, so adding or dropping a field here shifts everything after it.
  std::string tail = "S 1 2 3 0 -1 4194560 100 0 0 0 ";
  // Six filler fields, 16 to 21, put the start time at 22, with vsize and rss right after it.
  tail += std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 4 0 ";
  tail += std::to_string(start) + " " + std::to_string(vsize) + " " + std::to_string(rss);
  tail += " 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  return tail;
}

// The command name may hold spaces and parentheses, so its end is the last ")" in the text, not
// the first. User and system ticks are added: 150 + 50 gives the 200 expected below.
TEST(MetricsProcess, ParsesStatFromAfterTheCommandName) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string tail = stat_tail(150, 50, 12345, 1048576, 256);
  const Case cases[] = {
      {"4242 (zenfa) " + tail, true},
      {"4242 (a b) c) d) " + tail, true},  // a name may hold ") " itself
      {"4242 () " + tail, true},
      {"4242 (zenfa) S 1 2 3", false},  // cut short
      {"4242 zenfa " + tail, false},    // no name
      {"4242 (zenfa) " + stat_tail(-1, 50, 12345, 1048576, 256), false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto stat = metrics::parse_process_stat(c.text);
    // A negative tick count must be refused rather than wrap round to a huge unsigned number.
    ASSERT_EQ(stat.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(stat->cpu_ticks, 200u);
    EXPECT_EQ(stat->start_ticks, 12345u);
    EXPECT_EQ(stat->virtual_bytes, 1048576u);
    EXPECT_EQ(stat->resident_pages, 256u);
  }
}

// The key must start its line, so "xbtime" does not match, and a last line without a newline still
// counts.
TEST(MetricsProcess, ParsesBootTimeLine) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> boot;
  };
  const Case cases[] = {
      {"cpu  1 2 3\nintr 5\nbtime 1765771401\nprocesses 9\n", 1765771401u},
      {"btime 7", 7u},
      {"cpu 1\nxbtime 5\n", std::nullopt},
      {"cpu 1\nbtime x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::parse_boot_time(c.text), c.boot) << c.text;
}

class ProcessMetrics : public ::testing::Test {
 protected:
  // A true result means the registration failed. A fatal failure in SetUp also keeps the test body
  // from running.
  void SetUp() override { ASSERT_FALSE(metrics::add_process_metrics(registry_)); }
  // Scrapes anew on each call, so two calls in a row give two live readings. A missing series
  // records a failure and yields -1, which lets the test go on.
  double value(const std::string& name) {
    const auto got = samples(registry_.scrape());
    auto it = got.find(name);
    if (it == got.end()) ADD_FAILURE() << name << " missing";
    return it == got.end() ? -1 : std::stod(it->second);
  }
  metrics::Registry registry_;
};

TEST_F(ProcessMetrics, AreAllThereOnceAndTyped) {
  const std::string text = registry_.scrape();
  for (const char* type :
       {"process_cpu_seconds_total counter", "process_open_fds gauge", "process_max_fds gauge",
        "process_virtual_memory_bytes gauge", "process_resident_memory_bytes gauge",
        "process_start_time_seconds gauge"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + type + "\n"), std::string::npos) << type;
  }
  EXPECT_EQ(samples(text).size(), 6u) << text;
  // SetUp has already taken these names, so a second registration must report an error.
  EXPECT_TRUE(metrics::add_process_metrics(registry_)) << "registered twice";
}

TEST_F(ProcessMetrics, OpenFdsCountsExactlyTheDescriptorsOpened) {
  // Both readings come from a scrape, so a descriptor the scrape itself holds while counting is in
  // each of them and cancels out.
  const double before = value("process_open_fds");
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(value("process_open_fds"), before + 8);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(value("process_open_fds"), before);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited soft limit has no finite number to compare with.
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(value("process_max_fds"), static_cast<double>(limit.rlim_cur));
  }
}

TEST_F(ProcessMetrics, MemoryGrowsWithPagesTouched) {
  const double resident = value("process_resident_memory_bytes");
  EXPECT_GT(resident, 0);
  EXPECT_GE(value("process_virtual_memory_bytes"), resident);
  constexpr std::size_t size = 64 << 20;
  auto block = std::make_unique<char[]>(size);
  // Writing to each page makes the kernel back it with memory; reserving address space alone would
  // not raise the resident size. The check below asks for 90% of the 64 MiB, which leaves room for
  // other pages being released meanwhile.
  std::memset(block.get(), 1, size);
  EXPECT_GE(value("process_resident_memory_bytes"), resident + size * 0.9);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  // Reading the block after the scrapes keeps it in use until then, so the writes cannot be
  // dropped as dead.
  EXPECT_EQ(block[size - 1], 1);
}

TEST_F(ProcessMetrics, CpuAndStartTimeAgreeWithTheKernelsOtherAccounts) {
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  const double cpu = value("process_cpu_seconds_total");
  const auto seconds = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  // /proc counts in clock ticks (10 ms), so it may trail getrusage by a tick or two.
  EXPECT_NEAR(cpu, seconds(usage.ru_utime) + seconds(usage.ru_stime), 0.05);

  const double start = value("process_start_time_seconds");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack allows for rounding, as the kernel gives its boot time in whole seconds.
  // The lower bound catches a value counted from boot instead of from the epoch.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600) << "the test process started today";
}

}  // namespace
