#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvexis::cli {

// How many worker threads the process can keep busy: the processors it may run
// on (its affinity mask, as taskset or a container's cpuset leaves it), bounded
// by the CPU quota of its control group where one is set (cgroup v2, or the
// cpu controller of cgroup v1), at least 1.
std::size_t usable_processors();

// The processors in this process's affinity mask (at least 1).
std::size_t affinity_processors();

// Whole processors that the quota in a cgroup v2 `cpu.max` text allows
// ("150000 100000" allows 2, rounded up); none when the quota is "max" or the
// text is not of that form.
std::optional<std::size_t> quota_processors(std::string_view cpu_max);

// The tightest quota on the way from the process's own control group up to
// the root of the cgroup v2 hierarchy mounted at `mount`. `proc_cgroup` is the
// text of /proc/self/cgroup; only its unified ("0::") line counts.
std::optional<std::size_t> cgroup_processors(const std::filesystem::path& mount,
                                             std::string_view proc_cgroup);

// The same for the cpu controller of cgroup v1, mounted at `mount` followed by
// its controller field ("cpu" or "cpu,cpuacct"): the quota is the pair
// `cpu.cfs_quota_us` ("-1" for none) and `cpu.cfs_period_us`.
std::optional<std::size_t> cgroup_v1_processors(const std::filesystem::path& mount,
                                                std::string_view proc_cgroup);

}  // namespace corvexis::cli
