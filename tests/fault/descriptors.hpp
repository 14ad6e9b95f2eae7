#pragma once

// Descriptor bookkeeping of the fault tests: how many descriptors a process
// holds, and room for thousands of connections on both sides of a test.

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvexis::fault {

// The descriptors that a process holds now (0 once it is gone).
inline std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

// Raises this process's soft descriptor limit towards `wanted` (at most the
// hard limit); a program started afterwards inherits it. The limit now.
inline rlim_t raise_descriptor_limit(rlim_t wanted = RLIM_INFINITY) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace corvexis::fault
