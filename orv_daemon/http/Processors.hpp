// How many processors this process may use: the CPUs of its affinity mask (taskset, cpuset),
// limited by a CPU quota of its control group (a container given 2 CPUs of a larger machine).
// The server sizes its I/O threads and pools by it, so a daemon squeezed onto fewer CPUs does
// not run more busy threads than it has CPUs.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orv::http {

// At least 1.
unsigned availableProcessors();

// The CPUs of the calling thread's affinity mask; the online count when that is unknown.
unsigned affinityProcessors();

// The tightest CPU quota (quota / period, in CPUs) along the process's control groups, read
// from `procSelfCgroup` (the text of /proc/self/cgroup) and the control-group file systems
// mounted under `cgroupRoot` (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us / cpu.cfs_period_us,
// from the group up to the root of the hierarchy). None when no quota applies.
std::optional<double> cgroupCpuLimit(std::string_view procSelfCgroup,
                                     const std::filesystem::path& cgroupRoot);

} // namespace orv::http
