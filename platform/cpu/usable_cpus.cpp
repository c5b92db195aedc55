/*
 * Counts the CPUs in the affinity mask and lowers that count to the cgroup quota where one is
 * found. The membership text is taken line by line: each line selects the v2 or v1 quota reader,
 * and a walk from the named cgroup up to the root of its mount keeps the smallest value met. A
 * file that is missing or doesn't parse counts as no quota, so it never lowers the result. Nothing
 * is kept between calls.
 */
#include "platform/cpu/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::cpu {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be one number once trailing newlines and blanks are gone. "max" therefore
// gives std::nullopt, which is how v2_quota sees that no quota is set.
std::optional<long long> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Rounds up: 150000 over 100000 gives 249999 / 100000 = 2. Callers have already refused a period
// of zero or less, so the division is defined.
unsigned rounded_up(long long quota, long long period) {
  return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

// cgroup v2: "max 100000" (no quota) or "<quota> <period>".
std::optional<unsigned> v2_quota(const std::filesystem::path& dir) {
  auto text = read_text(dir / "cpu.max");
  if (!text) return std::nullopt;
  std::string_view t(*text);
  const std::size_t blank = t.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto quota = parse_number(t.substr(0, blank));
  auto period = parse_number(t.substr(blank + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return rounded_up(*quota, *period);
}

// cgroup v1: cpu.cfs_quota_us is -1 without a quota.
std::optional<unsigned> v1_quota(const std::filesystem::path& dir) {
  auto quota_text = read_text(dir / "cpu.cfs_quota_us");
  auto period_text = read_text(dir / "cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto quota = parse_number(*quota_text);
  auto period = parse_number(*period_text);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return rounded_up(*quota, *period);
}

// The smallest quota from `dir` up to `top`, read by `quota_of`.
template <class QuotaOf>
std::optional<unsigned> smallest_on_the_way_up(const std::filesystem::path& top,
                                               std::filesystem::path dir, QuotaOf quota_of) {
  std::optional<unsigned> smallest;
  for (;;) {
    if (auto q = quota_of(dir)) smallest = smallest ? std::min(*smallest, *q) : *q;
    // Normally ends at `top`, after its own quota was read. The other two tests end the walk for a
    // path not below `top`, since the parent of "/" is "/" itself.
    if (dir == top || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return smallest;
}

// "/a/b" as a path under root, ".." never leaving it.
std::filesystem::path under(const std::filesystem::path& root, std::string_view cgroup) {
  std::filesystem::path dir = root;
  std::string part;
  std::stringstream parts{std::string(cgroup)};
  while (std::getline(parts, part, '/')) {
    // The leading '/' yields an empty part; appending it would leave a trailing slash, and the
    // path would no longer compare equal to `top`. ".." is dropped, not resolved: "/../a" becomes
    // root/a.
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
  }
  return dir;
}

}  // namespace

std::optional<unsigned> quota_cpus(const std::filesystem::path& cgroup_root,
                                   std::string_view self_cgroup) {
  std::optional<unsigned> smallest;
  auto keep = [&](std::optional<unsigned> q) {
    if (q) smallest = smallest ? std::min(*smallest, *q) : *q;
  };
  std::stringstream lines{std::string(self_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-ID:controller-list:cgroup-path"
    const std::size_t first = line.find(':');
    // A missing first colon is passed on as npos, because npos + 1 would wrap to 0 and search the
    // line again.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    // The v2 entry has ID 0 and no controllers, as in "0::/a/b".
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      keep(smallest_on_the_way_up(cgroup_root, under(cgroup_root, path), v2_quota));
      continue;
    }
    std::stringstream names(controllers);
    std::string name;
    // Names are compared whole, so "cpuset" or "cpuacct" alone doesn't select the line.
    bool cpu = false;
    while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    // Mounted under the controller list ("cpu,cpuacct"), often linked as "cpu" too.
    for (const std::string& mount : {controllers, std::string("cpu")}) {
      const std::filesystem::path top = cgroup_root / mount;
      if (!std::filesystem::exists(top)) continue;
      keep(smallest_on_the_way_up(top, under(top, path), v1_quota));
      // Only the first mount that exists is read.
      break;
    }
  }
  return smallest;
}

unsigned usable_cpus() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  // Reached when the affinity call failed; hardware_concurrency may itself return 0, hence the
  // floor of one.
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  if (auto self = read_text("/proc/self/cgroup")) {
    if (auto quota = quota_cpus("/sys/fs/cgroup", *self)) cpus = std::min(cpus, *quota);
  }
  return std::max(1u, cpus);
}

}  // namespace platform::cpu
