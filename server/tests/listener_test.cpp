#include "listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "corvexis/server/server.hpp"
#include "corvexis/support/faults.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

TEST(OpenListener, ListensNonBlockingCloseOnExecWithReuseAddress) {
  net::io_context context;
  auto listener =
      open_listener(context.get_executor(), {net::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(listener) << listener.error().message;
  const int fd = listener->native_handle();
  EXPECT_NE(listener->local_endpoint().port(), 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST(OpenListener, ReportsTheSystemError) {
  net::io_context context;
  auto first = open_listener(context.get_executor(), {net::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first) << first.error().message;
  struct Case {
    std::string_view name;
    net::ip::tcp::endpoint address;
    std::string_view want;
  };
  const Case cases[] = {
      {"port in use", first->local_endpoint(), "Address already in use (os error 98)"},
      {"address not on this machine", {net::ip::make_address("192.0.2.1"), 0},
       "Cannot assign requested address (os error 99)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = open_listener(context.get_executor(), c.address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, c.want);
  }
}

// AddressSanitizer's runtime needs descriptors of its own while the program
// runs (it probes memory through a pipe), so it cannot run out of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The number the next descriptor opened gets: the lowest free one.
int next_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return fd;
}

// Lowers the soft limit on descriptor numbers for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int below) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(below);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RunServer, CanEndByAnExceptionThatItsCallerMustObserve) {
  // An event loop opens its own descriptors (epoll, eventfd) with its first
  // socket. With room for the listener's descriptor alone, making the
  // listener's loop fails inside run_server, and the exception ends it: the
  // server task's completion is where that is seen.
  if (kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's runtime fails without descriptors of its own";
  }
  net::io_context context;
  bool ended = false;
  std::exception_ptr fault;
  {
    const DescriptorLimit limit(next_descriptor() + 1);
    net::co_spawn(context, run_server({net::ip::make_address("127.0.0.1"), 0}),
                  [&](std::exception_ptr thrown, const Error&) {
                    fault = thrown;
                    ended = true;
                  });
    // The deadline only bounds the test: run_server must end by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(fault);
  EXPECT_FALSE(is_cancellation(fault));
  EXPECT_EQ(fault_text(fault), "Too many open files (os error 24)");
}

}  // namespace
}  // namespace corvexis::server
