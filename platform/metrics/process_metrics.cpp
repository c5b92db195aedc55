/*
 * Registers metrics about the running process and works out their values from /proc and system
 * calls. A table pairs each metric's name and help with a reader, and registration wraps that
 * reader in a callback, so a value is read when the callback runs rather than at registration. The
 * readers fetch a /proc file as text, pass it to a parser and convert ticks or pages to seconds or
 * bytes. A step that fails yields an empty optional, which ends as an empty list of samples.
 * Nothing is cached between readers: each one that needs the process's stat reads it afresh, so
 * two values may come from slightly different moments.
 */
#include "platform/metrics/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace platform::metrics {
namespace {

// Reads to end of file in chunks, since /proc files don't report their size beforehand. An error
// partway discards what was read, so parsers never see a truncated text as whole.
std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The whole of s must be a decimal number that fits: an empty string, a sign, trailing characters
// or overflow give nullopt.
std::optional<std::uint64_t> parse_uint(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<ProcessStat> read_process_stat() {
  auto text = read_file("/proc/self/stat");
  return text ? parse_process_stat(*text) : std::nullopt;
}

double ticks_per_second() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<double> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const auto own = std::to_string(::dirfd(dir));
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(dir);
  return count;
}

// A missing value becomes no sample, not a zero that would look like a real reading.
std::vector<Sample> one(std::optional<double> value) {
  if (!value) return {};
  return {Sample{{}, *value}};
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // The command name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last one: "7 (a) b) S 1" gives "S" as fields[0].
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // Fields from the third on (the state), as in proc(5) less 3.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(paren + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The highest index read below is 21. With the offset of 3, utime, field 14 in proc(5), is
  // fields[11].
  if (fields.size() < 22) return std::nullopt;
  auto utime = parse_uint(fields[11]), stime = parse_uint(fields[12]);
  auto start = parse_uint(fields[19]), vsize = parse_uint(fields[20]), rss = parse_uint(fields[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcessStat{*utime + *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  constexpr std::string_view key = "btime ";
  for (std::size_t pos = 0; pos < text.size();) {
    // The last line may lack a line feed; end is then the text's size, and pos moves past it,
    // which ends the loop.
    const auto end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) return parse_uint(line.substr(key.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

Error add_process_metrics(Registry& registry) {
  struct Metric {
    std::string_view name;
    std::string_view help;
    bool counter;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    std::optional<double> (*read)();
  };
  static constexpr Metric metrics[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", true,
       []() -> std::optional<double> {
         auto stat = read_process_stat();
         if (!stat) return std::nullopt;
         return static_cast<double>(stat->cpu_ticks) / ticks_per_second();
       }},
      {"process_open_fds", "Number of open file descriptors.", false, count_open_fds},
      {"process_max_fds", "Maximum number of open file descriptors.", false,
       []() -> std::optional<double> {
         rlimit limit{};
         // An unlimited descriptor count has no number to report, so it gives no sample.
         if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
           return std::nullopt;
         }
         return static_cast<double>(limit.rlim_cur);
       }},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", false,
       []() -> std::optional<double> {
         auto stat = read_process_stat();
         if (!stat) return std::nullopt;
         return static_cast<double>(stat->virtual_bytes);
       }},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", false,
       []() -> std::optional<double> {
         auto stat = read_process_stat();
         if (!stat) return std::nullopt;
         return static_cast<double>(stat->resident_pages) *
                static_cast<double>(::sysconf(_SC_PAGESIZE));
       }},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       false,
       []() -> std::optional<double> {
         auto stat = read_process_stat();
         auto proc_stat = read_file("/proc/stat");
         auto boot = proc_stat ? parse_boot_time(*proc_stat) : std::nullopt;
         if (!stat || !boot) return std::nullopt;
         // start_ticks counts from boot: with boot at 1000 and 250 ticks at 100 per second, the
         // result is 1002.5.
         return static_cast<double>(*boot) +
                static_cast<double>(stat->start_ticks) / ticks_per_second();
       }},
  };
  for (const Metric& m : metrics) {
    Collect collect = [read = m.read] { return one(read()); };
    Error e = m.counter ? registry.computed_counter(m.name, m.help, {}, std::move(collect))
                        : registry.computed_gauge(m.name, m.help, {}, std::move(collect));
    // The first failure stops the loop; metrics registered before it are not removed here.
    if (e) return e;
  }
  return {};
}

}  // namespace platform::metrics
