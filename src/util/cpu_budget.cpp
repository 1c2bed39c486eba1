/*
 * Works out how many processors the calling thread may use on Linux: the affinity mask's count,
 * lowered to the control-group CPU quota where that is smaller. The quota search goes through the
 * text of /proc/self/cgroup line by line, turns a group into its own folder and those of its
 * parents, reads the quota files there and keeps the lowest limit. In the limit helpers an empty
 * optional means that no limit is known, so an absent or unreadable file drops out of the minimum.
 */
#include "util/cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cbfit {
namespace detail {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<long long> whole_number(std::string_view s) {
  // Kernel files end in a newline; without the trim from_chars would stop there and the whole-text
  // check would fail.
  s = trimmed(s);
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void tighten(std::optional<double>& limit, std::optional<double> found) {
  // An empty `found` sets no bound and leaves `limit` as it is.
  if (found && (!limit || *found < *limit)) limit = found;
}

// `group` (a path such as "/a/b") and every group above it, as folders under `base`.
std::vector<std::filesystem::path> group_and_parents(const std::filesystem::path& base, std::string_view group) {
  std::vector<std::filesystem::path> out;
  // relative_path drops the leading slash, since base / "/a" would discard base. For "/a/b" the
  // loop yields base/a/b, base/a and base itself, because the push comes before the empty check.
  std::filesystem::path relative = std::filesystem::path(std::string(trimmed(group))).relative_path();
  for (;;) {
    out.push_back(base / relative);
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return out;
}

}  // namespace

std::optional<std::size_t> affinity_cpu_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This fails, for one, when the kernel's mask is larger than cpu_set_t; usable_cpu_count then
  // falls back to one processor.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<double> cpu_max_limit(std::string_view cpu_max) noexcept {
  cpu_max = trimmed(cpu_max);
  // "150000 100000" splits into quota 150000 and period 100000, hence 1.5 processors.
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(cpu_max.substr(0, space));  // "max" is no number: unlimited
  const auto period = whole_number(cpu_max.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cfs_limit(std::string_view quota_text, std::string_view period_text) noexcept {
  const auto quota = whole_number(quota_text);
  const auto period = whole_number(period_text);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view proc_self_cgroup) noexcept {
  try {
    std::optional<double> limit;
    std::istringstream lines{std::string(proc_self_cgroup)};
    for (std::string line; std::getline(lines, line);) {
      // "<hierarchy id>:<controllers>:<group path>"
      const auto first = line.find(':');
      // Only the first two colons split the line, so a group path may contain colons itself.
      const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string id = line.substr(0, first);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string group = line.substr(second + 1);
      if (id == "0" && controllers.empty()) {  // the unified (v2) hierarchy
        for (const auto& folder : group_and_parents(root, group))
          if (const auto text = file_text(folder / "cpu.max")) tighten(limit, cpu_max_limit(*text));
        continue;
      }
      std::vector<std::string> names;
      std::istringstream list(controllers);
      for (std::string name; std::getline(list, name, ',');) names.push_back(name);
      // Whole names are compared, so a line listing just cpuset or cpuacct is passed over.
      if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
      // The controller's folder can go by different names, so several are tried. One that is
      // absent yields no text, and reading the same folder twice cannot change a minimum.
      for (const std::string& mount : {controllers, std::string("cpu"), std::string("cpu,cpuacct")}) {
        for (const auto& folder : group_and_parents(root / mount, group)) {
          const auto quota = file_text(folder / "cpu.cfs_quota_us");
          const auto period = file_text(folder / "cpu.cfs_period_us");
          if (quota && period) tighten(limit, cfs_limit(*quota, *period));
        }
      }
    }
    return limit;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

std::size_t usable_cpu_count() noexcept {
  std::size_t count = detail::affinity_cpu_count().value_or(1);
  try {
    // Taking 1e-9 off before rounding up keeps a quota that division left a hair above a whole
    // number from gaining a processor: 1.5 becomes 2, 2.0 stays 2, and 0.5 is lifted to 1.
    if (const auto text = detail::file_text("/proc/self/cgroup")) {
      // A quota of 1.5 processors keeps two threads busy part of the time: rounded up.
      if (const auto quota = detail::cgroup_cpu_limit("/sys/fs/cgroup", *text))
        count = std::min(count, static_cast<std::size_t>(std::max(1.0, std::ceil(*quota - 1e-9))));
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): without the quota the mask stands
  }
  return std::max<std::size_t>(count, 1);
}

}  // namespace cbfit
