// A handler that throws ends its connection alone: the socket closes, its
// descriptor is released, no exception escapes the connection's task, the
// fault is recorded, and the next connection is served as usual.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "corvexis/support/faults.hpp"
#include "faulty_handlers.hpp"
#include "http2_test_client.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (::readdir(folder) != nullptr) {
    ++count;
  }
  ::closedir(folder);
  return count;
}

using testing::throw_at_once;
using testing::throw_once_abandoned;

struct Outcome {
  bool finished = false;
  bool escaped = false;
  // Whether the server closed its end by itself.
  bool closed = false;
  std::string received;
};

// Serves one connection whose client sent `input`, then ended its side or
// kept it open (then the server has to end the connection by itself).
Outcome serve(net::io_context& io, std::string_view input, AnswerFunction answer_request,
              bool client_ends) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(::send(fds[1], input.data(), input.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(input.size()));
  if (client_ends) {
    ::shutdown(fds[1], SHUT_WR);
  }
  Outcome outcome;
  {
    io.restart();
    net::ip::tcp::socket socket(io);
    socket.assign(net::ip::tcp::v4(), fds[0]);
    net::co_spawn(io, serve_connection(std::move(socket), answer_request),
                  [&outcome](std::exception_ptr error) {
                    outcome.finished = true;
                    outcome.escaped = error != nullptr;
                  });
    // The deadline only bounds the test: the connection must end by itself.
    io.run_for(2s);
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fds[1], chunk, sizeof chunk, 0);
    if (n <= 0) {
      outcome.closed = n == 0;
      break;
    }
    outcome.received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  return outcome;
}

std::string http2_chat(std::string body = {}) {
  testing::Http2TestClient client;
  client.request("POST", "/chat", {{"content-type", "application/json"}}, !body.empty(),
                 std::move(body));
  return client.output();
}

TEST(ConnectionFault, AHandlerThatThrowsEndsItsConnectionAlone) {
  struct Case {
    std::string_view name;
    std::string input;
    // Where the fault is recorded: an HTTP/1 handler's ends the connection's
    // task, an HTTP/2 stream's ends its connection with a GOAWAY.
    FaultSite site;
  };
  const Case cases[] = {
      {"HTTP/1.1",
       "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}",
       FaultSite::kConnection},
      {"HTTP/2", http2_chat(), FaultSite::kRequestHandler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both connections are served by one event loop, as in the server.
    net::io_context io;
    // The event loop's own descriptors are opened with its first timer.
    const net::steady_timer warm_up(io);
    const std::size_t descriptors = open_descriptors();
    const FaultTally before = reported_faults(c.site);
    const Outcome failed = serve(io, c.input, throw_at_once, false);
    EXPECT_TRUE(failed.finished);
    EXPECT_FALSE(failed.escaped);
    EXPECT_TRUE(failed.closed) << "the connection was left open";
    EXPECT_EQ(open_descriptors(), descriptors);
    const FaultTally after = reported_faults(c.site);
    EXPECT_EQ(after.count, before.count + 1) << "the fault left no trace";
    EXPECT_EQ(fault_text(after.last), "handler fault");

    const Outcome next = serve(io, "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", answer, true);
    EXPECT_TRUE(next.received.starts_with("HTTP/1.1 200 OK\r\n")) << next.received;
    EXPECT_TRUE(next.finished && next.closed);
  }
}

TEST(ConnectionFault, AFaultOfAnAnswerWhoseClientLeftIsRecorded) {
  struct Case {
    std::string_view name;
    std::string input;
  };
  const Case cases[] = {
      {"HTTP/1.1",
       "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"HTTP/2", http2_chat("{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    const FaultTally before = reported_faults(FaultSite::kRequestHandler);
    const FaultTally connection = reported_faults(FaultSite::kConnection);
    // The client sends its request and leaves: the answer is abandoned.
    const Outcome left = serve(io, c.input, throw_once_abandoned, true);
    EXPECT_TRUE(left.finished);
    EXPECT_FALSE(left.escaped);
    EXPECT_TRUE(left.closed);
    EXPECT_TRUE(left.received.find("HTTP/1.1 ") == std::string::npos) << left.received;
    const FaultTally after = reported_faults(FaultSite::kRequestHandler);
    EXPECT_EQ(after.count, before.count + 1) << "the fault left no trace";
    EXPECT_EQ(fault_text(after.last), "fault of an abandoned answer");
    EXPECT_EQ(reported_faults(FaultSite::kConnection).count, connection.count);
  }
}

}  // namespace
}  // namespace corvexis::server
