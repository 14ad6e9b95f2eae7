// The API's listener as the program starts it: switched off, port taken, and
// started again at once.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvexis::e2e
