// The end of the detached server task: an exception that ends it is written
// as the red "Server error: " line, a cancellation is not.

#include "server_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvexis::cli {
namespace {

namespace net = boost::asio;

// Standard error goes into a pipe from construction until finish().
class CapturedStderr {
 public:
  CapturedStderr() {
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(STDERR_FILENO);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(::dup2(pipe_[1], STDERR_FILENO), STDERR_FILENO);
    ::close(pipe_[1]);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() { finish(); }

  // Restores standard error and returns what was written to it.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], chunk, sizeof chunk)) > 0) {
        text_.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(pipe_[0]);
    }
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

boost::system::system_error no_descriptors() {
  return boost::system::system_error(
      boost::system::error_code(EMFILE, boost::system::system_category()), "epoll");
}

// A server task that fails, after its first suspension, as run_server does
// when its event loop cannot open its descriptors (RunServer in the server's
// tests provokes that one).
net::awaitable<void> server_task_that_throws() {
  co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  throw no_descriptors();
}

// A server task that serves until it is cancelled.
net::awaitable<void> server_task_that_waits() {
  net::steady_timer forever(co_await net::this_coro::executor,
                            net::steady_timer::time_point::max());
  co_await forever.async_wait(net::use_awaitable);
}

TEST(ServerTaskEndLine, ForEachWayTheTaskEnds) {
  struct Case {
    std::string_view name;
    std::exception_ptr fault;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ended by itself", nullptr, std::nullopt},
      {"cancelled",
       std::make_exception_ptr(boost::system::system_error(net::error::operation_aborted)),
       std::nullopt},
      {"out of descriptors", std::make_exception_ptr(no_descriptors()),
       "\x1b[1;31mServer error: Too many open files (os error 24)\x1b[0m\n"},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()),
       "\x1b[1;31mServer error: std::bad_alloc\x1b[0m\n"},
      {"any other exception", std::make_exception_ptr(std::logic_error("broken invariant")),
       "\x1b[1;31mServer error: broken invariant\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_task_end_line(c.fault), c.want);
  }
}

TEST(ServerErrorLine, IsBoldRedOnALineOfItsOwn) {
  EXPECT_EQ(server_error_line("Address already in use (os error 98)"),
            "\x1b[1;31mServer error: Address already in use (os error 98)\x1b[0m\n");
}

TEST(ReportServerTaskEnd, AnExceptionThatEndsTheDetachedTaskIsPrinted) {
  net::io_context io;
  bool ended = false;
  CapturedStderr captured;
  net::co_spawn(io, server_task_that_throws(), [&ended](std::exception_ptr fault) {
    report_server_task_end(fault);
    ended = true;
  });
  io.run();
  const std::string printed = captured.finish();
  ASSERT_TRUE(ended);
  EXPECT_EQ(printed, "\x1b[1;31mServer error: Too many open files (os error 24)\x1b[0m\n");
}

TEST(ReportServerTaskEnd, ACancelledTaskPrintsNothing) {
  net::io_context io;
  net::cancellation_signal cancel;
  bool ended = false;
  CapturedStderr captured;
  net::co_spawn(io, server_task_that_waits(),
                net::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr fault) {
                  report_server_task_end(fault);
                  ended = true;
                }));
  io.poll();
  cancel.emit(net::cancellation_type::terminal);
  io.poll();
  const std::string printed = captured.finish();
  ASSERT_TRUE(ended);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace corvexis::cli
