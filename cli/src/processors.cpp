#include "processors.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace corvexis::cli {
namespace {

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path of the unified hierarchy's line, "0::/a/b", without "0::".
std::optional<std::string_view> unified_path(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const auto end = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, end);
    if (line.starts_with("0::/")) {
      return line.substr(3);
    }
    proc_cgroup = end == std::string_view::npos ? std::string_view() : proc_cgroup.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::size_t affinity_processors() {
  // The mask grows until it holds every processor the kernel knows of.
  for (int processors = 1024; processors <= (1 << 20); processors *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(processors),
                                                               [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) {
      break;
    }
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return std::max(1, CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) {
      break;
    }
  }
  return 1;
}

std::optional<std::size_t> quota_processors(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const auto quota = parse_count(cpu_max.substr(0, space));
  const auto period = parse_count(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) {
    return std::nullopt;
  }
  return std::max<std::uint64_t>(1, (*quota + *period - 1) / *period);
}

std::optional<std::size_t> cgroup_processors(const std::filesystem::path& mount,
                                             std::string_view proc_cgroup) {
  const auto own = unified_path(proc_cgroup);
  if (!own) {
    return std::nullopt;
  }
  std::optional<std::size_t> tightest;
  // Each ancestor's quota bounds every group below it.
  std::filesystem::path group = std::filesystem::path(*own).relative_path();
  while (true) {
    if (const auto allowed = quota_processors(read_text(mount / group / "cpu.max"))) {
      tightest = std::min(tightest.value_or(*allowed), *allowed);
    }
    if (group.empty()) {
      break;
    }
    group = group.parent_path();
  }
  return tightest;
}

std::size_t usable_processors() {
  std::size_t processors = affinity_processors();
  if (const auto quota = cgroup_processors("/sys/fs/cgroup", read_text("/proc/self/cgroup"))) {
    processors = std::min(processors, *quota);
  }
  return std::max<std::size_t>(1, processors);
}

}  // namespace corvexis::cli
