// The process's budget of request body bytes: past a request's free share, a
// body is read only while there is room, and a reader without room waits
// rather than fails, while other requests are served.

#include "body_budget.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "http1.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kKiB = 1024;

// Takes the whole body and answers with its size.
net::awaitable<Response> take_body(const Dispatch&, Request request) {
  std::size_t total = 0;
  for (;;) {
    const BodyChunk chunk = co_await request.body();
    if (!chunk) {
      co_return Response{400, {{"content-length", "0"}}, {}};
    }
    if (chunk->empty()) {
      break;
    }
    total += chunk->size();
  }
  const std::string size = std::to_string(total);
  co_return Response{200, {{"content-length", std::to_string(size.size())}}, size};
}

TEST(BodyBudget, TakesWhatFitsAndGrantsWaitersOldestFirst) {
  BodyBudget budget(100);
  net::io_context io;
  EXPECT_TRUE(budget.try_take(60));
  EXPECT_FALSE(budget.try_take(50));
  int order = 0;
  int first = 0;
  int second = 0;
  // The lambdas outlive their coroutines, which use their captures.
  const auto take_first = [&]() -> net::awaitable<void> {
    const bool taken = co_await budget.take(50);
    EXPECT_TRUE(taken);
    first = ++order;
  };
  const auto take_second = [&]() -> net::awaitable<void> {
    const bool taken = co_await budget.take(10);
    EXPECT_TRUE(taken);
    second = ++order;
  };
  net::co_spawn(io, take_first(), [](std::exception_ptr fault) { EXPECT_FALSE(fault); });
  net::co_spawn(io, take_second(), [](std::exception_ptr fault) { EXPECT_FALSE(fault); });
  io.poll();
  // The second would fit, but waits behind the first.
  EXPECT_EQ(order, 0);
  EXPECT_EQ(budget.waiting(), 2u);
  budget.give_back(60);
  io.restart();
  io.poll();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(budget.held(), 60u);
  budget.give_back(60);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudget, AShareUsesItsFreeBytesFirstAndGivesBackWhenItGoes) {
  BodyBudget budget(100);
  net::io_context io;
  {
    BodyShare share(budget, 30);
    const auto reserve = [&]() -> net::awaitable<void> {
      const bool room = co_await share.reserve(50);
      EXPECT_TRUE(room);
      // Of the 50, 30 are free and 20 taken; 40 arrive.
      share.keep(40);
    };
    net::co_spawn(io, reserve(), [](std::exception_ptr fault) { EXPECT_FALSE(fault); });
    io.poll();
    EXPECT_EQ(budget.held(), 10u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// One HTTP/1 connection over a socket pair, served with `take_body`.
struct Served {
  Served(net::io_context& io, BodyBudget& budget) : socket(io) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[1];
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    socket.assign(net::ip::tcp::v4(), fds[0]);
    net::co_spawn(
        io, serve_http1(socket, buffer, take_body, budget),
        net::bind_cancellation_slot(abandon.slot(), [this](std::exception_ptr) { ended = true; }));
  }
  ~Served() { ::close(client); }

  // Sends what the socket takes now of `bytes` from `at` on.
  void send_some(const std::string& bytes) {
    while (sent < bytes.size()) {
      const ssize_t n =
          ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  std::string received() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) {
        return answer;
      }
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  net::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  net::cancellation_signal abandon;
  int client = -1;
  std::size_t sent = 0;
  std::string answer;
  bool ended = false;
};

std::string chat_request(std::size_t body_bytes) {
  return "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body_bytes) +
         "\r\n\r\n" + std::string(body_bytes, 'b');
}

TEST(BodyBudget, ABodyPastTheBudgetWaitsUnreadWhileOthersAreServed) {
  constexpr std::size_t kBudget = 128 * kKiB;
  BodyBudget budget(kBudget);
  net::io_context io;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  {
    Served hog(io, budget);
    const std::string big = chat_request(1024 * kKiB);
    // The client sends while the server reads, until the reader waits for
    // room.
    while (budget.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
      hog.send_some(big);
      io.restart();
      io.poll();
    }
    ASSERT_EQ(budget.waiting(), 1u) << "the body was read past the budget";
    EXPECT_EQ(budget.held(), kBudget);
    EXPECT_LT(hog.sent, big.size()) << "the client could send the whole body";
    EXPECT_FALSE(hog.ended);

    // A body within its free share is read and answered meanwhile.
    Served other(io, budget);
    const std::string small = chat_request(1'000);
    while (other.received().find("\r\n\r\n1000") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      other.send_some(small);
      io.restart();
      io.poll();
    }
    EXPECT_TRUE(other.answer.starts_with("HTTP/1.1 200 ")) << other.answer;

    // The waiting reader, abandoned, gives its room back.
    hog.abandon.emit(net::cancellation_type::terminal);
    ::shutdown(hog.client, SHUT_WR);
    ::shutdown(other.client, SHUT_WR);
    while (!(hog.ended && other.ended) && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(10ms);
    }
    EXPECT_TRUE(hog.ended);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace corvexis::server
