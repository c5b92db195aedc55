// The process metrics that Prometheus clients export (memory, file descriptors, CPU time,
// start time), read from /proc at each scrape. They are computed families of a Registry:
// nothing is counted on the request path, so they need no per-thread shards. A reading that
// fails leaves its metric out of that scrape.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error/error.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

// Registers process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_cpu_seconds_total and process_start_time_seconds.
Error add_process_metrics(Registry& registry);

// The fields of /proc/self/stat that the process metrics read.
struct ProcessStat {
  std::uint64_t cpu_ticks = 0;       // utime + stime
  std::uint64_t start_ticks = 0;     // starttime, since boot
  std::uint64_t virtual_bytes = 0;   // vsize
  std::uint64_t resident_pages = 0;  // rss
};

// The text of /proc/[pid]/stat. The command name between parentheses may hold spaces and
// parentheses itself, so the fields are counted from the last ')'.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The "btime" line of /proc/stat: when the system booted, in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

}  // namespace platform::metrics
