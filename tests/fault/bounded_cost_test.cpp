// What one client can make the program hold: chunk framing lines that never
// end are refused once they pass the size of a request head, and the program
// goes on serving others.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "api_harness.hpp"
#include "h2_client.hpp"

namespace corvexis::fault {
namespace {

using e2e::RawConnection;

// The size of a request head, which framing may reach.
constexpr std::size_t kFramingLimit = 417'792;
// What the client offers at most: well past the limit.
constexpr std::size_t kOffered = 4 * kFramingLimit;

// Sends `filler` again and again after `start`, until the server answers
// (or `kOffered` bytes have gone); returns how many bytes went.
std::size_t send_until_answered(RawConnection& connection, std::string_view start,
                                std::string_view filler) {
  connection.send(start);
  std::size_t sent = start.size();
  while (sent < kOffered) {
    pollfd ready{connection.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) {
      break;
    }
    const ssize_t n = ::send(connection.fd(), filler.data(), filler.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      // The server closed the connection; its answer is waiting.
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Run in clear text and over TLS (through the test's relay).
class ChunkFraming : public ::testing::TestWithParam<e2e::Transport> {};

TEST_P(ChunkFraming, AFramingLineThatNeverEndsIsRefusedPastTheHeadLimit) {
  e2e::ApiProgram program(e2e::no_ollama_url(), GetParam());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  constexpr std::string_view kHead =
      "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string start;
    char filler;
  };
  const Case cases[] = {
      {"a chunk extension", std::string(kHead) + "5;", 'x'},
      {"a trailer field", std::string(kHead) + "2\r\n{}\r\n0\r\nx-trailer: ", 'x'},
      {"leading zeros of a chunk size", std::string(kHead), '0'},
  };
  const std::string filler(16 * 1024, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(program.port());
    const std::size_t sent =
        send_until_answered(connection, c.start, std::string(filler.size(), c.filler));
    // Before the answer, the server read at least the limit.
    EXPECT_GT(sent, kFramingLimit);
    const e2e::HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body.rfind("Failed to buffer the request body: ", 0), 0u) << answer.body;
    EXPECT_EQ(answer.header("connection"), "close");
  }
  EXPECT_EQ(h1_ping(program.port()), e2e::kPingBody);
  EXPECT_EQ(h2_ping(program.port()), e2e::kPingBody);
}

INSTANTIATE_TEST_SUITE_P(Transports, ChunkFraming,
                         ::testing::Values(e2e::Transport::kClearText, e2e::Transport::kTls),
                         e2e::transport_name);

}  // namespace
}  // namespace corvexis::fault
