// The processors a process may use: affinity mask and cgroup CPU quota.
#include "util/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace cbfit {
namespace {

using detail::cfs_limit;
using detail::cgroup_cpu_limit;
using detail::cpu_max_limit;

TEST(CpuBudget, QuotaTextsOfBothCgroupVersions) {
  EXPECT_EQ(cpu_max_limit("300000 100000\n"), 3.0);
  EXPECT_EQ(cpu_max_limit("150000 100000"), 1.5);
  for (const char* unlimited : {"max 100000\n", "", "garbage", "0 100000", "100000 0", "-5 100000"})
    EXPECT_EQ(cpu_max_limit(unlimited), std::nullopt) << unlimited;
  EXPECT_EQ(cfs_limit("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(cfs_limit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_limit("x", "100000"), std::nullopt);
}

// A fake control-group file system: the tightest quota of the group and the groups above it.
TEST(CpuBudget, TheTightestQuotaOfTheGroupAndItsParentsCounts) {
  const testing::TempDir root;
  // cgroup v2: the job's group allows 4 processors, the slice above it 2.5.
  root.write("slice/cpu.max", "250000 100000\n");
  root.write("slice/job/cpu.max", "400000 100000\n");
  root.write("cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "0::/slice/job\n"), 2.5);
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "0::/\n"), std::nullopt);
  // cgroup v1, with the cpu controller mounted together with cpuacct.
  root.write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n");
  root.write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  root.write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  root.write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n"), 3.0);
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "4:cpuacct:/docker/abc\n"), std::nullopt);  // no cpu controller
  EXPECT_EQ(cgroup_cpu_limit(root.path(), "not a cgroup file"), std::nullopt);
}

// As under `taskset -c 0`: a thread pinned to one processor may use one, whatever the machine.
TEST(CpuBudget, FollowsTheAffinityMask) {
  std::size_t pinned = 0;
  std::thread([&pinned] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = usable_cpu_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(usable_cpu_count(), 1u);
  EXPECT_LE(usable_cpu_count(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace cbfit
