// Descriptors that Asio refuses to watch: the exchange that opened one closes
// it and fails, rather than leaking it or letting an exception escape.
// epoll_ctl is interposed here (the test executable's definition comes first)
// so that one registration can be made to fail on demand; every other call
// goes through to the C library.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvexis/llm/ollama_client.hpp"
#include "exchange.hpp"

namespace {

// Which registration the calling thread wants refused, once.
enum class Refuse { kNothing, kSocket, kEpollSet };
thread_local Refuse refuse = Refuse::kNothing;

bool is_socket(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

bool is_epoll_set(int fd) {
  std::error_code ec;
  const auto target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  return !ec && target == "anon_inode:[eventpoll]";
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  using Real = int (*)(int, int, int, epoll_event*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (op == EPOLL_CTL_ADD && refuse != Refuse::kNothing &&
      ((refuse == Refuse::kSocket && is_socket(fd)) ||
       (refuse == Refuse::kEpollSet && is_epoll_set(fd)))) {
    refuse = Refuse::kNothing;
    errno = ENOMEM;
    return -1;
  }
  return real(epfd, op, fd, event);
}

namespace corvexis::llm {
namespace {

namespace net = boost::asio;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// One exchange on this thread (where the refusal is armed), to a port that
// nothing is asked of: the refused registration comes before any connection.
std::string failure_of_exchange(Refuse what) {
  net::io_context io;
  std::optional<std::string> failure;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto client = OllamaClient::create("http://127.0.0.1:1", "m");
        std::vector<ChatMessage> messages;
        messages.push_back(ChatMessage{Role::kUser, "hi"});
        refuse = what;
        auto answer = co_await client->send_chat(std::move(messages));
        refuse = Refuse::kNothing;
        failure = answer ? "(success)" : answer.error().message;
      },
      net::detached);
  io.run_for(std::chrono::seconds(20));
  return failure.value_or("(did not finish)");
}

TEST(DescriptorFaults, ASocketAsioRefusesIsClosed) {
  detail::use_curl_only(false);
  failure_of_exchange(Refuse::kNothing);  // what the first exchange sets up for good
  const std::size_t before = open_descriptors();
  EXPECT_EQ(failure_of_exchange(Refuse::kSocket),
            "HTTP Error: error sending request for url (http://127.0.0.1:1/api/chat)");
  EXPECT_EQ(open_descriptors(), before);
}

TEST(DescriptorFaults, AnEpollSetAsioRefusesIsClosed) {
  detail::use_curl_only(true);
  failure_of_exchange(Refuse::kNothing);
  const std::size_t before = open_descriptors();
  EXPECT_EQ(failure_of_exchange(Refuse::kEpollSet),
            "HTTP Error: the HTTP client could not be set up");
  EXPECT_EQ(open_descriptors(), before);
  detail::use_curl_only(false);
}

}  // namespace
}  // namespace corvexis::llm
