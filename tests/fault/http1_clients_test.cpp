// HTTP/1 clients that hold, trickle, half-close and exhaust descriptors, run
// against the built program: it keeps answering, and its descriptors come back
// to what they were when idle.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "descriptors.hpp"

namespace corvexis::e2e {
namespace {

using fault::descriptors_of;
using fault::raise_descriptor_limit;

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: api\r\n\r\n";

std::string chat(std::string_view body, std::string_view content_type = "application/json") {
  return "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Waits until `condition` holds, looking again every few milliseconds; whether
// it held before the deadline.
template <typename Condition>
bool wait_until(Condition condition) {
  return fault::poll_until(condition, 30s);
}

// Waits until the process holds at most `count` descriptors; the last count.
std::size_t wait_for_descriptors(pid_t pid, std::size_t count) {
  wait_until([&] { return descriptors_of(pid) <= count; });
  return descriptors_of(pid);
}

bool ping_answers(RawConnection& connection) {
  connection.send(kPing);
  const HttpAnswer answer = connection.read_answer();
  return answer.status == 200 && answer.body == kPingBody;
}

// Run in clear text and over TLS (through the test's relay).
class Http1Clients : public ::testing::TestWithParam<Transport> {};

TEST_P(Http1Clients, PingAnswersWhileThousandsOfConnectionsIdleAndOneTrickles) {
  constexpr std::size_t kIdle = 3000;
  // The program (which inherits the limit) holds one descriptor for each
  // connection; over TLS this process holds three: the client's end and both
  // of the relay's.
  const std::size_t wanted = (GetParam() == Transport::kTls ? 3 : 1) * kIdle + 200;
  if (raise_descriptor_limit(wanted) < wanted) {
    GTEST_SKIP() << "the descriptor limit cannot be raised to " << wanted;
  }
  ApiProgram program(no_ollama_url(), GetParam());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const pid_t pid = program.process().pid();
  RawConnection pinger(program.port());
  ASSERT_TRUE(ping_answers(pinger));
  const std::size_t idle = descriptors_of(pid);

  std::vector<testing::Fd> idle_connections;
  idle_connections.reserve(kIdle);
  for (std::size_t i = 0; i < kIdle; ++i) {
    auto fd = testing::try_connect(program.port());
    ASSERT_TRUE(fd) << "connection " << i;
    // Half of them send the start of a head and stop.
    if (i % 2 == 0) {
      ASSERT_EQ(::send(fd->get(), "GET /ping HTTP/1.1\r\n", 20, MSG_NOSIGNAL), 20);
    }
    idle_connections.push_back(std::move(*fd));
  }
  // The pinger's connection and the idle ones.
  ASSERT_TRUE(program.wait_relay_set_up(kIdle + 1));
  ASSERT_TRUE(ping_answers(pinger));
  RawConnection fresh(program.port());
  EXPECT_TRUE(ping_answers(fresh));

  // A head trickled a byte at a time, with a ping answered between bytes.
  RawConnection slow(program.port());
  for (const char c : kPing) {
    slow.send(std::string_view(&c, 1));
    ASSERT_TRUE(ping_answers(pinger));
  }
  const HttpAnswer slow_answer = slow.read_answer();
  EXPECT_EQ(slow_answer.status, 200);

  EXPECT_TRUE(wait_until([&] { return descriptors_of(pid) >= idle + kIdle; }))
      << descriptors_of(pid) << " descriptors for " << kIdle << " connections";
  RecordProperty("descriptors_idle", static_cast<int>(idle));
  RecordProperty("descriptors_held", static_cast<int>(descriptors_of(pid)));
  idle_connections.clear();
  // The pinger and the fresh and slow connections are still open.
  EXPECT_LE(wait_for_descriptors(pid, idle + 2), idle + 2);
  RecordProperty("descriptors_after", static_cast<int>(descriptors_of(pid)));
}

// One kind of client: its bytes, and the statuses of the answers it must get
// (nullopt: any, or none).
struct HalfCloser {
  std::string name;
  std::string request;
  std::optional<std::vector<unsigned>> statuses;
};

std::vector<unsigned> statuses_of(std::string bytes) {
  std::vector<unsigned> statuses;
  std::size_t at = 0;
  while ((at = bytes.find("HTTP/1.1 ", at)) != std::string::npos) {
    statuses.push_back(static_cast<unsigned>(std::stoul(bytes.substr(at + 9, 3))));
    at += 9;
  }
  return statuses;
}

TEST_P(Http1Clients, HalfClosingClientsLeaveNoDescriptorBehind) {
  testing::FakeOllama ollama;
  ApiProgram program(ollama.base_url(), GetParam());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const pid_t pid = program.process().pid();

  const std::string pipelined = std::string(kPing) + std::string(kPing);
  const HalfCloser clients[] = {
      // The client left while its chat turn was awaited: the turn may be dropped.
      {"accepted chat turn", chat(R"({"message":"hi"})"), std::nullopt},
      {"rejected JSON", chat("{"), std::vector<unsigned>{400}},
      {"empty body", chat(""), std::vector<unsigned>{400}},
      {"no message", chat(R"({"x":1})"), std::vector<unsigned>{422}},
      {"media type", chat("hi", "text/plain"), std::vector<unsigned>{415}},
      {"body too large", chat(std::string(2'097'153, ' ')), std::vector<unsigned>{413}},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: api\r\n\r\n", std::vector<unsigned>{404}},
      {"wrong method", "PUT /ping HTTP/1.1\r\nHost: api\r\n\r\n", std::vector<unsigned>{405}},
      {"bad head", "GET /ping HTTP/1.1\r\nno colon\r\n\r\n", std::vector<unsigned>{400}},
      {"pipelined pings", pipelined, std::vector<unsigned>{200, 200}},
      {"rejected chat, then a ping", chat("{") + std::string(kPing),
       std::vector<unsigned>{400, 200}},
      {"HTTP/1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       std::vector<unsigned>{200}},
  };

  // The first round leaves what stays for good (the Ollama client's set-up).
  const auto round = [&](std::size_t repeats) {
    for (const HalfCloser& client : clients) {
      SCOPED_TRACE(client.name);
      const std::size_t times = client.request.size() > 1'000'000 ? 2 : repeats;
      std::vector<RawConnection> connections;
      for (std::size_t i = 0; i < times; ++i) {
        connections.emplace_back(program.port());
        connections.back().send(client.request);
        connections.back().shutdown_write();
      }
      for (RawConnection& connection : connections) {
        bool closed = false;
        const std::vector<unsigned> got = statuses_of(connection.read_to_end(&closed));
        EXPECT_TRUE(closed) << "the server left the connection open";
        if (client.statuses) {
          EXPECT_EQ(got, *client.statuses);
        }
      }
    }
  };
  round(1);
  const std::size_t idle = descriptors_of(pid);
  round(40);
  EXPECT_LE(wait_for_descriptors(pid, idle), idle);
  RecordProperty("descriptors_idle", static_cast<int>(idle));
  RecordProperty("descriptors_after", static_cast<int>(descriptors_of(pid)));
}

TEST_P(Http1Clients, AcceptsAgainOnceDescriptorsAreFreed) {
  ApiProgram program(no_ollama_url(), GetParam());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const pid_t pid = program.process().pid();
  {
    RawConnection first(program.port());
    ASSERT_TRUE(ping_answers(first));
  }
  const std::size_t idle = descriptors_of(pid);

  // Room for a few dozen connections, no more.
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit low{idle + 30, limit.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  // More connections than the program can take: the rest wait in the queue.
  std::vector<RawConnection> filling;
  for (int i = 0; i < 60; ++i) {
    filling.emplace_back(program.port());
  }
  EXPECT_TRUE(wait_until([&] { return descriptors_of(pid) >= low.rlim_cur; }))
      << "the program did not run out of descriptors: " << descriptors_of(pid);
  RecordProperty("descriptors_idle", static_cast<int>(idle));
  RecordProperty("descriptors_limit", static_cast<int>(low.rlim_cur));

  // Released: after its pause the program accepts again and answers.
  filling.clear();
  RawConnection after(program.port());
  EXPECT_TRUE(ping_answers(after));
  EXPECT_LE(wait_for_descriptors(pid, idle + 1), idle + 1);

  // The limit back to normal, the program serves as before.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  EXPECT_TRUE(ping_answers(after));
}

INSTANTIATE_TEST_SUITE_P(Transports, Http1Clients,
                         ::testing::Values(Transport::kClearText, Transport::kTls), transport_name);

}  // namespace
}  // namespace corvexis::e2e
