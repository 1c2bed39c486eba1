#pragma once
// How many processors this process may really use: the processors of its affinity mask (as
// taskset, Slurm or a container's cpuset leave them), bounded by the CPU quota of its control
// groups (cgroup v2 "cpu.max", cgroup v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us", of its own
// group and every group above it), rounded up. Never less than 1; never throws. Reads /proc and
// /sys afresh on every call; safe from any thread (the affinity is the calling thread's).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace cbfit {

[[nodiscard]] std::size_t usable_cpu_count() noexcept;

namespace detail {

// The processors of the calling thread's affinity mask; nothing when it cannot be read.
[[nodiscard]] std::optional<std::size_t> affinity_cpu_count() noexcept;
// cgroup v2 "cpu.max" text ("<quota> <period>" or "max <period>"): quota / period processors,
// nothing when unlimited or unreadable.
[[nodiscard]] std::optional<double> cpu_max_limit(std::string_view cpu_max) noexcept;
// cgroup v1 quota and period texts (microseconds; a quota of -1 is unlimited).
[[nodiscard]] std::optional<double> cfs_limit(std::string_view quota, std::string_view period) noexcept;
// The tightest CPU quota of the groups named by `proc_self_cgroup` (the text of
// /proc/self/cgroup) under the control-group file system mounted at `root`.
[[nodiscard]] std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root,
                                                     std::string_view proc_self_cgroup) noexcept;

}  // namespace detail
}  // namespace cbfit
