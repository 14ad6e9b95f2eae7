// The descriptor count of the fault tests holds for a process that is not
// dumpable, as the program is, and for a test run by a user other than root.

#include "descriptors.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

namespace corvexis::fault {
namespace {

constexpr uid_t kNobody = 65534;

// A child that is not dumpable and holds exactly four descriptors (standard
// input, output and error on /dev/null, and the read end of `hold`) until
// `hold` is closed on the other side. Returns once it is ready.
pid_t start_undumpable_child(int hold[2]) {
  int ready[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(hold[0], 3);
    ::dup2(ready[1], 4);
    ::close_range(5, ~0U, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::close(4);
    char byte;
    [[maybe_unused]] const auto n = ::read(3, &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // The child has closed its copy of the write end once this reads nothing.
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
  return child;
}

// The count that a user other than root sees: counted here when this test is
// not run by root, else in a child that gives up root first. -1 on failure.
std::int64_t count_as_other_user(pid_t pid) {
  if (::geteuid() != 0) {
    return static_cast<std::int64_t>(descriptors_of(pid));
  }
  int result[2];
  if (::pipe(result) != 0) {
    return -1;
  }
  const pid_t counter = ::fork();
  if (counter == 0) {
    std::int64_t count = -1;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
        ::setresuid(kNobody, kNobody, kNobody) == 0) {
      try {
        count = static_cast<std::int64_t>(descriptors_of(pid));
      } catch (const std::exception&) {
        count = -2;
      }
    }
    [[maybe_unused]] const auto n = ::write(result[1], &count, sizeof count);
    ::_exit(0);
  }
  ::close(result[1]);
  std::int64_t count = -1;
  if (::read(result[0], &count, sizeof count) != sizeof count) {
    count = -1;
  }
  ::close(result[0]);
  ::waitpid(counter, nullptr, 0);
  return count;
}

TEST(DescriptorCount, OfAProcessThatIsNotDumpableAsAnotherUser) {
  int hold[2];
  const pid_t child = start_undumpable_child(hold);
  ASSERT_GT(child, 0);
  EXPECT_EQ(count_as_other_user(child), 4);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(descriptors_of(child), 0u) << "once it is gone";
}

}  // namespace
}  // namespace corvexis::fault
