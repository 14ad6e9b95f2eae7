// The API's listener as the program starts it: switched off, port taken, and
// started again at once; its workers on the processors it may use.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api_harness.hpp"

namespace corvexis::e2e {
namespace {

TEST(ApiLifecycle, PortInUseWritesTheRedLineAndTheConsoleGoesOn) {
  const testing::Fd taken = testing::listen_on_loopback();
  ApiProgram program(no_ollama_url(), true, testing::port_of(taken));
  EXPECT_TRUE(program.process().wait_for_error(
      "\x1b[1;31mServer error: Address already in use (os error 98)\x1b[0m\n"))
      << program.process().err();
  // The console still answers its exit word, with status 0.
  program.process().write("exit\n");
  EXPECT_EQ(program.process().wait(), 0);
}

TEST(ApiLifecycle, SwitchedOffNothingListens) {
  ApiProgram program(no_ollama_url(), false);
  // The banner comes after the server task would have been started.
  ASSERT_TRUE(program.process().wait_for_output("one conversation at a time"))
      << program.process().out();
  EXPECT_FALSE(testing::try_connect(program.port()));
  EXPECT_EQ(program.process().err(), "");
}

TEST(ApiLifecycle, BindsAgainWhileConnectionsOfTheLastRunAreInTimeWait) {
  const std::uint16_t port = testing::unused_port();
  {
    ApiProgram program(no_ollama_url(), true, port);
    ASSERT_TRUE(program.wait_listening()) << program.process().err();
    // HTTP/1.0 without keep-alive: the server closes first and so keeps the
    // connection in TIME-WAIT.
    RawConnection connection(port);
    connection.send("GET /ping HTTP/1.0\r\n\r\n");
    EXPECT_EQ(connection.read_answer().status, 200u);
    bool closed = false;
    connection.read_to_end(&closed);
    EXPECT_TRUE(closed);
  }
  ApiProgram again(no_ollama_url(), true, port);
  ASSERT_TRUE(again.wait_listening()) << again.process().err();
  EXPECT_EQ(again.process().err(), "");
}

// The event loops that a process runs: one epoll instance each.
std::size_t event_loops_of(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::filesystem::read_symlink(it->path(), ec) == "anon_inode:[eventpoll]") {
      ++count;
    }
  }
  return count;
}

TEST(ApiLifecycle, RunsOneWorkerPerProcessorItMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) {
    ++first;
  }
  // Started from a thread pinned to one processor, the program inherits that
  // one processor, as under taskset or a container's cpuset.
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    ApiProgram program;
    ASSERT_TRUE(program.wait_listening()) << program.process().err();
    const std::string fds = "/proc/" + std::to_string(program.process().pid()) + "/fd";
    if (::access(fds.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the program is not dumpable: its descriptors are root's to read";
    }
    // One worker thread, and its loop.
    EXPECT_EQ(event_loops_of(program.process().pid()), 1u);
  });
  pinned.join();
}

}  // namespace
}  // namespace corvexis::e2e
