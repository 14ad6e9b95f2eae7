#pragma once

// Descriptor bookkeeping of the fault tests: how many descriptors a process
// holds, and room for thousands of connections on both sides of a test.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "corvexis/testing/poll.hpp"

namespace corvexis::fault {

// Whether the process has ended (gone, or a zombie waiting to be reaped).
inline bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z';
}

// The descriptors that a process holds now (0 once it is gone).
//
// The program makes itself not dumpable (so that it never writes a core), and
// the /proc entries of such a process belong to root: a test run by another
// user cannot list them. The size of the folder is then the count (Linux 6.2
// and later), which needs no permission.
inline std::size_t descriptors_of(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec == std::errc::permission_denied) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) == 0 && status.st_size > 0) {
      return static_cast<std::size_t>(status.st_size);
    }
    if (has_ended(pid)) {
      return 0;
    }
    // Counting nothing would let every descriptor check pass unseen.
    throw std::runtime_error("cannot count the descriptors of process " + std::to_string(pid) +
                             ": " + folder +
                             " belongs to root and this kernel gives no count in its size "
                             "(Linux 6.2 and later do); run the tests as root");
  }
  std::size_t count = 0;
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return count;
}

using testing::poll_until;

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
