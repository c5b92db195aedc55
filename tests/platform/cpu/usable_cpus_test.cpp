// The CPU quota as cgroup files give it, read from fixture directories, never the machine's.
#include "platform/cpu/usable_cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::cpu::quota_cpus;

// A cgroup tree of the given files (path under the root -> content) in a fresh directory.
class CgroupTree {
 public:
  // Parent folders are made for each file because an ofstream does not create them; an entry such
  // as "cpu.max" has the root itself as parent. An empty map leaves an empty root, which the "no
  // file" case needs.
  explicit CgroupTree(const std::map<std::string, std::string>& files)
      : root_(fs::temp_directory_path() /
              ("zenfa-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(count_++))) {
    fs::create_directories(root_);
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the code under test reads it.
      std::ofstream(root_ / path) << text;
    }
  }
  ~CgroupTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  // Shared by all trees of the process: the pid keeps parallel test processes apart, this number
  // the trees within one process.
  static inline int count_ = 0;
  fs::path root_;
};

TEST(QuotaCpus, FromTheCgroupFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string self;  // /proc/self/cgroup
    // Empty when no limit applies: "max", a v1 quota of -1, a missing file or unreadable text.
    std::optional<unsigned> cpus;
  };
  // The expected count is quota divided by period, rounded up: 150000 / 100000 = 1.5 gives 2, and
  // 5000 / 100000 = 0.05 gives 1. With several levels the smallest wins: for /a/b/c the limits are
  // 8, none and 3, so 3.
  const std::vector<Case> cases = {
      {"v2, a quota of two CPUs", {{"app/cpu.max", "200000 100000\n"}}, "0::/app\n", 2},
      {"v2, a fraction rounds up", {{"app/cpu.max", "150000 100000\n"}}, "0::/app\n", 2},
      {"v2, less than one CPU is one", {{"app/cpu.max", "5000 100000\n"}}, "0::/app\n", 1},
      {"v2, no quota", {{"app/cpu.max", "max 100000\n"}}, "0::/app\n", std::nullopt},
      {"v2, the smallest on the way up",
       {{"a/cpu.max", "300000 100000\n"},
        {"a/b/cpu.max", "max 100000\n"},
        {"a/b/c/cpu.max", "800000 100000\n"}},
       "0::/a/b/c\n",
       3},
      {"v2, the root of a namespace", {{"cpu.max", "400000 100000\n"}}, "0::/\n", 4},
      {"v2, no file", {}, "0::/app\n", std::nullopt},
      {"v2, garbage", {{"app/cpu.max", "lots\n"}}, "0::/app\n", std::nullopt},
      {"v2, .. stays under the root", {{"cpu.max", "100000 100000\n"}}, "0::/../../etc\n", 1},
      {"v1, cpu,cpuacct",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n",
       3},
      {"v1, no quota",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/x\n",
       std::nullopt},
      {"v1, mounted as cpu",
       {{"cpu/x/cpu.cfs_quota_us", "100000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       "3:cpu:/x\n",
       1},
      {"v1 and v2 side by side: the smaller",
       {{"cpu,cpuacct/x/cpu.cfs_quota_us", "600000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"x/cpu.max", "200000 100000\n"}},
       "4:cpu,cpuacct:/x\n0::/x\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case and removed at the end of the iteration, so no case sees another's
    // files.
    CgroupTree tree(c.files);
    EXPECT_EQ(quota_cpus(tree.root(), c.self), c.cpus);
  }
}

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned cpus = platform::cpu::usable_cpus();
  // Only bounds can be checked here, since the exact number depends on the machine running the
  // test.
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
