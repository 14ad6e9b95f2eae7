// POST /chat under load over HTTP/1.1 and h2c while other clients hang up at
// every stage of a request, against an Ollama server that accepts connections
// slowly from a short queue. Every well-behaved request must get its exact
// reply, the program must stay alive, and its descriptors must come back to
// the idle count.
//
// The load is scaled by environment variables (defaults fit a sanitizer run):
//   CORVEXIS_LOAD_ROUNDS    rounds of load                       (default 3)
//   CORVEXIS_LOAD_REQUESTS  well-behaved requests per round      (default 320)
//   CORVEXIS_LOAD_HANGUPS   clients that hang up, per round      (default 180)
//   CORVEXIS_LOAD_SEED      seed of the hang-up timings          (default 1, printed)

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "descriptors.hpp"
#include "hangup_h2c_client.hpp"

namespace corvexis::fault {
namespace {

using namespace std::chrono_literals;
using e2e::ApiProgram;
using e2e::RawConnection;

// Well-behaved connections per protocol (16 in all), and the streams each
// HTTP/2 one keeps in flight.
constexpr std::size_t kConnectionsPerProtocol = 8;
constexpr std::size_t kStreamsInFlight = 8;
// Threads that run the clients that hang up.
constexpr std::size_t kHangupThreads = 24;
// A well-behaved request unanswered for this long counts as lost.
constexpr auto kAnswerDeadline = 60s;
// Time for the program to let go of every descriptor after the load.
constexpr auto kSettleTime = 20s;
// The seed of the hang-up timings unless CORVEXIS_LOAD_SEED gives one: the
// same load in every run.
constexpr std::uint32_t kDefaultSeed = 1;

std::size_t knob(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return fallback;
  }
  return static_cast<std::size_t>(std::stoull(value));
}

// The slow Ollama server's answer: the user's text behind "re: ", after a
// short pause of its own, so that turns end at every stage of the exchange.
testing::Answer echo(const testing::ReceivedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::string text = "?";
  if (body.is_object() && body.contains("messages") && body["messages"].size() == 2) {
    text = body["messages"][1].value("content", "?");
  }
  testing::Answer answer = testing::chat_answer("re: " + text);
  answer.delay = std::chrono::milliseconds(std::hash<std::string>{}(text) % 4);
  return answer;
}

std::string chat_body(std::string_view message) {
  return R"({"message":")" + std::string(message) + R"("})";
}

std::string expected_reply(std::string_view message) {
  return R"({"reply":"re: )" + std::string(message) + R"("})";
}

std::string http1_chat(std::string_view message) {
  const std::string body = chat_body(message);
  return "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
         "content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What went wrong in a round, counted by kind, with the first few cases of
// each kind.
class Failures {
 public:
  void add(std::string_view kind, std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    Kind& entry = kinds_[std::string(kind)];
    if (++entry.count <= 3) {
      entry.examples.push_back(std::move(text));
    }
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string summary() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [kind, entry] : kinds_) {
      out += "  " + std::to_string(entry.count) + " x " + kind + ", e.g.\n";
      for (const auto& text : entry.examples) {
        out += "    " + text + "\n";
      }
    }
    return out;
  }

 private:
  struct Kind {
    std::size_t count = 0;
    std::vector<std::string> examples;
  };
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::map<std::string, Kind> kinds_;
};

// What kind of wrong reply a well-behaved request got.
std::string_view wrong_reply_kind(std::string_view body) {
  if (body.starts_with(R"({"reply":"re: )")) {
    return "the reply to another request";
  }
  if (body.starts_with(R"({"reply":"Error: )")) {
    return "a failed turn";
  }
  return "a wrong answer";
}

std::string elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - since)
                            .count()) +
         " ms";
}

struct Round {
  std::uint16_t port;
  std::size_t number;
  Failures failures;
  std::atomic<std::size_t> answered{0};
  std::atomic<long> slowest_ms{0};
  std::mutex lost_mutex;
  std::vector<std::string> lost;  // messages of requests never answered

  void lose(std::string message) {
    std::lock_guard lock(lost_mutex);
    lost.push_back(std::move(message));
  }

  void took(std::chrono::steady_clock::time_point since) {
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - since)
                                          .count());
    long seen = slowest_ms.load();
    while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
    }
  }
};

// Keep-alive HTTP/1.1 requests, one after another on one connection.
void http1_client(Round& round, std::size_t connection, std::size_t requests) {
  std::size_t i = 0;
  auto sent = std::chrono::steady_clock::now();
  try {
    RawConnection client(round.port);
    const timeval deadline{static_cast<time_t>(kAnswerDeadline.count()), 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    for (; i < requests; ++i) {
      const std::string message = "r" + std::to_string(round.number) + " h1 c" +
                                  std::to_string(connection) + " #" + std::to_string(i);
      sent = std::chrono::steady_clock::now();
      client.send(http1_chat(message));
      const e2e::HttpAnswer answer = client.read_answer();
      round.took(sent);
      if (answer.status != 200 || answer.body != expected_reply(message)) {
        // A wrong answer is counted; the connection goes on.
        round.failures.add(wrong_reply_kind(answer.body),
                           "HTTP/1.1 " + message + ": " + answer.status_line + " " + answer.body);
        continue;
      }
      ++round.answered;
    }
  } catch (const std::exception& e) {
    round.failures.add("a lost or stalled request",
                       "HTTP/1.1 connection " + std::to_string(connection) + ", request " +
                       std::to_string(i) + ", after " + elapsed_ms(sent) + ": " + e.what());
  }
}

// h2c requests on one connection, a few streams in flight at any time.
void http2_client(Round& round, std::size_t connection, std::size_t requests) {
  try {
    H2cClient client(round.port, kAnswerDeadline);
    struct Sent {
      std::string message;
      std::chrono::steady_clock::time_point at;
    };
    std::map<std::int32_t, Sent> in_flight;
    std::size_t submitted = 0;
    std::size_t done = 0;
    while (done < requests) {
      while (in_flight.size() < kStreamsInFlight && submitted < requests) {
        const std::string message = "r" + std::to_string(round.number) + " h2 c" +
                                    std::to_string(connection) + " #" + std::to_string(submitted);
        in_flight[client.submit_chat(chat_body(message))] = {message,
                                                              std::chrono::steady_clock::now()};
        ++submitted;
      }
      client.flush();
      const auto waited = std::chrono::steady_clock::now();
      if (!client.receive()) {
        round.failures.add("a lost or stalled request",
                           "h2c connection " + std::to_string(connection) + ": " +
                           std::to_string(in_flight.size()) +
                           " streams unanswered when the connection ended or stalled, after " +
                           elapsed_ms(waited) + " without a frame");
        for (const auto& [id, request] : in_flight) {
          round.lose(request.message);
        }
        return;
      }
      for (const std::int32_t id : client.take_closed()) {
        const auto it = in_flight.find(id);
        if (it == in_flight.end()) {
          continue;
        }
        const H2cClient::Reply& reply = client.reply(id);
        round.took(it->second.at);
        if (reply.error_code != 0 || reply.status != 200 ||
            reply.body != expected_reply(it->second.message)) {
          round.failures.add(wrong_reply_kind(reply.body),
                             "h2c " + it->second.message + ": status " + std::to_string(reply.status) +
                             ", stream error " + std::to_string(reply.error_code) + ", " +
                             reply.body);
        } else {
          ++round.answered;
        }
        in_flight.erase(it);
        ++done;
      }
    }
  } catch (const std::exception& e) {
    round.failures.add("a lost or stalled request",
                       "h2c connection " + std::to_string(connection) + ": " + e.what());
  }
}

// Every stage at which a client may leave.
enum class Hangup {
  kHalfHead,
  kHalfBody,
  kResetAfterRequest,
  kFinAfterRequest,
  kCutChunkedBody,
  kPipelinedHalfWay,
  kHttp2RstStream,
  kHttp2Goaway,
  kHttp2CloseWithStreamsOpen,
};
constexpr std::array kHangups = {
    Hangup::kHalfHead,        Hangup::kHalfBody,       Hangup::kResetAfterRequest,
    Hangup::kFinAfterRequest, Hangup::kCutChunkedBody, Hangup::kPipelinedHalfWay,
    Hangup::kHttp2RstStream,  Hangup::kHttp2Goaway,    Hangup::kHttp2CloseWithStreamsOpen,
};

// Reads (and drops) what the server sends for up to `linger`: the moment of
// leaving varies, so that requests are dropped at every stage of their turn.
void stay(int fd, std::chrono::milliseconds linger) {
  const auto until = std::chrono::steady_clock::now() + linger;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
      return;
    }
    char scratch[4096];
    if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
      return;
    }
  }
}

void reset_on_close(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

void hang_up(std::uint16_t port, Hangup stage, std::chrono::milliseconds linger,
             const std::string& message) {
  const std::string request = http1_chat(message);
  switch (stage) {
    case Hangup::kHalfHead: {
      RawConnection client(port);
      client.send(std::string_view(request).substr(0, request.find("\r\n\r\n") / 2));
      stay(client.fd(), linger);
      return;
    }
    case Hangup::kHalfBody: {
      RawConnection client(port);
      const std::size_t body_start = request.find("\r\n\r\n") + 4;
      client.send(std::string_view(request).substr(0, (body_start + request.size()) / 2));
      stay(client.fd(), linger);
      return;
    }
    case Hangup::kResetAfterRequest: {
      RawConnection client(port);
      client.send(request);
      stay(client.fd(), linger);
      reset_on_close(client.fd());
      return;
    }
    case Hangup::kFinAfterRequest: {
      RawConnection client(port);
      client.send(request);
      stay(client.fd(), linger);
      return;
    }
    case Hangup::kCutChunkedBody: {
      RawConnection client(port);
      // A first chunk, then three bytes of the second.
      const std::string body = chat_body(message);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", body.size() - 5);
      client.send(
          "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
          "transfer-encoding: chunked\r\n\r\n5\r\n" +
          body.substr(0, 5) + "\r\n" + size + "\r\n" + body.substr(5, 3));
      stay(client.fd(), linger);
      return;
    }
    case Hangup::kPipelinedHalfWay: {
      RawConnection client(port);
      client.send(request + request.substr(0, request.size() / 2));
      stay(client.fd(), linger);
      return;
    }
    case Hangup::kHttp2RstStream: {
      // The server has read the resets (the ping behind them is answered)
      // before the connection ends.
      H2cClient client(port, 10s);
      const std::array ids = {client.submit_chat(chat_body(message + " a")),
                              client.submit_chat(chat_body(message + " b")),
                              client.submit_chat(chat_body(message + " c"), false)};
      client.flush();
      stay(client.fd(), linger);
      for (const std::int32_t id : ids) {
        client.reset_stream(id);
      }
      client.ping();
      client.flush();
      client.wait_for_ping();
      return;
    }
    case Hangup::kHttp2Goaway: {
      H2cClient client(port, 10s);
      client.submit_chat(chat_body(message + " a"));
      client.submit_chat(chat_body(message + " b"));
      client.flush();
      client.goaway();
      client.flush();
      stay(client.fd(), linger);
      return;
    }
    case Hangup::kHttp2CloseWithStreamsOpen: {
      H2cClient client(port, 10s);
      client.submit_chat(chat_body(message + " a"));
      client.submit_chat(chat_body(message + " b"), false);
      client.flush();
      stay(client.fd(), linger);
      if (linger.count() % 2 == 0) {
        client.set_reset_on_close();
      }
      return;
    }
  }
}

void hangup_clients(Round& round, std::atomic<std::size_t>& next, std::size_t total,
                    std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> linger_ms(0, 25);
  for (std::size_t i = next++; i < total; i = next++) {
    const Hangup stage = kHangups[i % kHangups.size()];
    const std::string message = "r" + std::to_string(round.number) + " gone #" + std::to_string(i);
    try {
      hang_up(round.port, stage, std::chrono::milliseconds(linger_ms(random)), message);
    } catch (const std::exception& e) {
      // A client that leaves may find the connection already gone; only a
      // refused connection means the program is not there any more.
      if (std::string_view(e.what()).find("cannot connect") != std::string_view::npos) {
        round.failures.add("a refused connection",
                           "hang-up client " + std::to_string(i) + ": " + e.what());
        return;
      }
    }
  }
}

// False once the process has ended (or is a zombie waiting to be reaped).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// Lets time pass while the program's output is collected.
void pause(ApiProgram& program, std::chrono::milliseconds time) {
  program.process().wait_for_error("\x1b[1;31m(never printed)", time);
}

std::string describe_end(std::optional<int> status) {
  if (!status) {
    return "did not end";
  }
  if (*status > 128) {
    return "killed by signal " + std::to_string(*status - 128);
  }
  return "ended with status " + std::to_string(*status);
}

// Run in clear text and over TLS (through the test's relay).
class HangupLoad : public ::testing::TestWithParam<e2e::Transport> {};

TEST_P(HangupLoad, EveryWellBehavedRequestIsAnsweredWhileOthersHangUp) {
  const std::size_t rounds = knob("CORVEXIS_LOAD_ROUNDS", 3);
  const std::size_t requests = knob("CORVEXIS_LOAD_REQUESTS", 320);
  const std::size_t hangups = knob("CORVEXIS_LOAD_HANGUPS", 180);
  const std::uint32_t seed = static_cast<std::uint32_t>(knob("CORVEXIS_LOAD_SEED", kDefaultSeed));
  std::cout << "load: " << rounds << " rounds of " << requests << " requests and " << hangups
            << " hang-ups, seed " << seed << std::endl;
  // Every failure names the load, so that a run can be repeated as it was.
  SCOPED_TRACE("load seed " + std::to_string(seed) +
               " (CORVEXIS_LOAD_SEED=" + std::to_string(seed) + " repeats it)");

  // A short queue, taken slowly: upstream connections wait, are refused or
  // are given up while they connect.
  testing::FakeOllama ollama(testing::ListenOptions{.backlog = 16, .accept_pause = 250us});
  ollama.set_handler(echo);
  ApiProgram program(ollama.base_url(), GetParam());
  ASSERT_TRUE(program.wait_listening());
  const pid_t pid = program.process().pid();

  // One turn first, so that what the first turn sets up once is counted as idle.
  // Idle once the program has closed the warm-up's connection (it is read to
  // its end after a half-close) and the turn's upstream connection has ended.
  {
    RawConnection warm_up(program.port());
    warm_up.send(http1_chat("warm up"));
    ASSERT_EQ(warm_up.read_answer().body, expected_reply("warm up"));
    warm_up.shutdown_write();
    bool closed = false;
    warm_up.read_to_end(&closed);
    ASSERT_TRUE(closed) << "the program kept the warm-up's connection open";
  }
  ASSERT_TRUE(ollama.wait_for_connections_closed(kSettleTime))
      << ollama.open_connection_count() << " connections to the Ollama server still open";
  const std::size_t idle = descriptors_of(pid);

  std::size_t answered = 0;
  for (std::size_t number = 1; number <= rounds; ++number) {
    Round round{program.port(), number};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    const std::size_t per_connection = requests / (2 * kConnectionsPerProtocol);
    const std::size_t extra = requests % (2 * kConnectionsPerProtocol);
    for (std::size_t c = 0; c < 2 * kConnectionsPerProtocol; ++c) {
      const std::size_t count = per_connection + (c < extra ? 1 : 0);
      if (c % 2 == 0) {
        threads.emplace_back(http1_client, std::ref(round), c, count);
      } else {
        threads.emplace_back(http2_client, std::ref(round), c, count);
      }
    }
    std::atomic<std::size_t> next{0};
    for (std::size_t t = 0; t < kHangupThreads; ++t) {
      threads.emplace_back(hangup_clients, std::ref(round), std::ref(next), hangups,
                           seed + static_cast<std::uint32_t>(number * kHangupThreads + t));
    }
    for (auto& thread : threads) {
      thread.join();
    }
    answered += round.answered;
    std::cout << "round " << number << ": " << round.answered << " of " << requests
              << " answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms (slowest answer " << round.slowest_ms << " ms); descriptors "
              << descriptors_of(pid) << std::endl;
    if (!running(pid)) {
      FAIL() << "round " << number << ": the program "
             << describe_end(program.process().wait(1s)) << "\n"
             << program.process().err();
    }
    if (!round.lost.empty()) {
      // Whether the lost requests reached the Ollama server tells on which
      // side of the turn they stalled.
      std::size_t upstream = 0;
      for (const auto& request : ollama.requests()) {
        for (const auto& message : round.lost) {
          if (request.body.find("\"" + message + "\"") != std::string::npos) {
            ++upstream;
          }
        }
      }
      std::cout << "round " << number << ": " << round.lost.size()
                << " lost h2c requests, of which the Ollama server received " << upstream
                << std::endl;
    }
    // A round with lost or wrong answers is reported and the load goes on:
    // later rounds show whether the program also crashes or leaks.
    EXPECT_EQ(round.failures.count(), 0u) << "round " << number << ":\n"
                                          << round.failures.summary();
    EXPECT_EQ(round.answered, requests) << "round " << number;
  }

  // Every connection and every upstream exchange has ended: the Ollama server
  // has seen its connections end, and the descriptors come back to the idle
  // count (closing connections linger for a while).
  EXPECT_TRUE(ollama.wait_for_connections_closed(kSettleTime))
      << ollama.open_connection_count() << " connections to the Ollama server still open";
  const auto settle_until = std::chrono::steady_clock::now() + kSettleTime;
  std::size_t after = descriptors_of(pid);
  while (after > idle && std::chrono::steady_clock::now() < settle_until) {
    pause(program, 200ms);
    after = descriptors_of(pid);
  }
  std::cout << "answered " << answered << "; upstream connections " << ollama.connection_count()
            << " (" << ollama.client_close_count() << " ended by the program)"
            << "; descriptors idle " << idle << ", after the load " << after << std::endl;
  EXPECT_LE(after, idle) << "descriptors still open after " << kSettleTime.count() << " s";

  // Still serving, and it ends normally when its console input ends.
  EXPECT_EQ(e2e::exchange(program.port(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body,
            e2e::kPingBody);
  program.process().close_input();
  const std::optional<int> status = program.process().wait(10s);
  EXPECT_EQ(status, 0) << "the program " << describe_end(status) << "\n"
                       << program.process().err();
}

INSTANTIATE_TEST_SUITE_P(Transports, HangupLoad,
                         ::testing::Values(e2e::Transport::kClearText, e2e::Transport::kTls),
                         e2e::transport_name);

}  // namespace
}  // namespace corvexis::fault
