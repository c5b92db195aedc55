// How many CPUs the process may use: those of its affinity mask (taskset, a container's
// cpuset), capped by its cgroup's CPU quota rounded up (a container's CPU limit, systemd's
// CPUQuota=), at least one. Threads sized by the machine's CPU count would share the few
// CPUs a process is given and wait on each other, as Go's runtime once found.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::cpu {

// For this process: sched_getaffinity, /proc/self/cgroup and the cgroup file systems under
// /sys/fs/cgroup.
unsigned usable_cpus();

// The CPUs allowed by the CPU quota of the cgroup named in `self_cgroup` (the text of
// /proc/self/cgroup) and of its ancestors, with the cgroup file systems mounted at
// `cgroup_root`: v2's cpu.max, or v1's cpu.cfs_quota_us over cpu.cfs_period_us, the
// smallest on the way to the root, rounded up. std::nullopt when no quota applies (or none
// can be read).
std::optional<unsigned> quota_cpus(const std::filesystem::path& cgroup_root,
                                   std::string_view self_cgroup);

}  // namespace platform::cpu
