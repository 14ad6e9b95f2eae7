// The program's chat endpoint against an Ollama server that misbehaves, with
// a thousand and more turns at once: down, cutting answers, answering
// garbage, and never answering while every client hangs up. Every answer is
// the exact one, the program stays up and its descriptors go back to idle.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "descriptors.hpp"

namespace corvexis::fault {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using testing::Answer;
using testing::FakeOllama;
using namespace std::chrono_literals;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t kTurns = 1200;
constexpr auto kDeadline = 120s;
// How long the program may take to let go of its connections.
constexpr auto kSettleDeadline = 30s;

// Each turn's message names the turn, so that a fake's handler can tell them
// apart.
std::string message_of(std::size_t turn) { return "turn " + std::to_string(turn); }

std::string chat_request(std::size_t turn) {
  const std::string body = R"({"message":")" + message_of(turn) + R"("})";
  return "POST /chat HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
         "connection: close\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string reply_body(std::string_view reply) {
  std::string body = R"({"reply":")";
  for (char c : reply) {
    if (c == '"' || c == '\\') {
      body += '\\';
    }
    body += c;
  }
  return body + "\"}";
}

// Every turn's POST /chat at once, each on its own connection; the raw
// answers (what the server sent until it closed), in turn order.
std::vector<std::string> chat_all(std::uint16_t port, std::size_t turns) {
  net::io_context io;
  std::vector<std::string> answers(turns);
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  for (std::size_t turn = 0; turn < turns; ++turn) {
    net::co_spawn(
        io,
        [&, turn]() -> net::awaitable<void> {
          tcp::socket socket(io);
          if (auto [ec] = co_await socket.async_connect(endpoint, nothrow); ec) {
            answers[turn] = "(connect: " + ec.message() + ")";
            co_return;
          }
          const std::string request = chat_request(turn);
          co_await net::async_write(socket, net::buffer(request), nothrow);
          std::string received;
          co_await net::async_read(socket, net::dynamic_buffer(received), nothrow);
          answers[turn] = std::move(received);
        },
        net::detached);
  }
  io.run_for(kDeadline);
  return answers;
}

// The body of a raw answer, when it is a 200 with a JSON type.
std::string body_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) {
    return "(not a 200: " + answer.substr(0, 80) + ")";
  }
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "(no head end)" : answer.substr(end + 4);
}

// Every test runs twice: with Ollama's address by number, which the program
// reaches without curl, and by the name localhost, which goes through curl.
class OllamaFaults : public ::testing::TestWithParam<bool> {
 protected:
  // The address of a loopback server in the form under test.
  std::string address(const std::string& url) const { return GetParam() ? e2e::by_name(url) : url; }

  static void SetUpTestSuite() { limit_ = raise_descriptor_limit(); }

  void SetUp() override {
    if (limit_ < 4 * kTurns + 256) {
      GTEST_SKIP() << "the descriptor limit (" << limit_ << ") is too low for " << kTurns
                   << " turns at once";
    }
  }

  // Starts the program against `ollama_url` (served by `ollama` when that is
  // a fake), counts its descriptors while it is idle, and checks that one
  // chat turn leaves none behind.
  void start(const std::string& ollama_url, FakeOllama* ollama = nullptr) {
    ollama_ = ollama;
    program_ = std::make_unique<e2e::ApiProgram>(ollama_url);
    // Idle once it listens: the listening check's connection is closed on
    // both sides when the wait returns.
    ASSERT_TRUE(program_->wait_listening());
    idle_ = descriptors_of(program_->process().pid());
    chat_all(program_->port(), 1);
    expect_idle();
  }

  // Back to idle: the Ollama server has seen every connection from the
  // program end, and the program's descriptors are the idle count again (its
  // own side of the clients' connections closes in the background).
  void expect_idle() {
    if (ollama_ != nullptr) {
      EXPECT_TRUE(ollama_->wait_for_connections_closed(kSettleDeadline))
          << ollama_->open_connection_count() << " connections to the Ollama server still open";
    }
    const pid_t pid = program_->process().pid();
    std::size_t now = 0;
    poll_until(
        [&] {
          now = descriptors_of(pid);
          return now == idle_;
        },
        kSettleDeadline);
    EXPECT_EQ(now, idle_);
  }

  // Every turn answered with `want(turn)`, then the program still up and back
  // to its idle descriptors.
  template <class Want>
  void expect_answers(const std::vector<std::string>& answers, Want want) {
    std::size_t wrong = 0;
    for (std::size_t turn = 0; turn < answers.size(); ++turn) {
      const std::string got = body_of(answers[turn]);
      const std::string expected = want(turn);
      if (got != expected && ++wrong <= 3) {
        ADD_FAILURE() << "turn " << turn << ": got " << got << "\nwant " << expected;
      }
    }
    EXPECT_EQ(wrong, 0u);
    expect_alive_and_idle();
  }

  void expect_alive_and_idle() {
    const auto ping = e2e::exchange(program_->port(), "GET /ping HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(ping.body, e2e::kPingBody);
    expect_idle();
  }

  std::string error_reply(std::string_view text) {
    return reply_body("Error: Agent execution failed: LLM error: " + std::string(text));
  }

  static inline std::size_t limit_ = 0;
  std::unique_ptr<e2e::ApiProgram> program_;
  FakeOllama* ollama_ = nullptr;
  std::size_t idle_ = 0;
};

TEST_P(OllamaFaults, OllamaDown) {
  // Bound and never listening: every connection is refused.
  const testing::RefusingPort refusing;
  const std::string down = address(refusing.url());
  start(down);
  const auto answers = chat_all(program_->port(), kTurns);
  const std::string want =
      error_reply("HTTP Error: error sending request for url (" + down + "/api/chat)");
  expect_answers(answers, [&](std::size_t) { return want; });
}

TEST_P(OllamaFaults, AnswersCutOrGarbage) {
  FakeOllama server;
  // By turn: a body cut half-way, a body that is not JSON, JSON of the wrong
  // shape, bytes that are no HTTP answer at all, a connection closed without
  // an answer, and a good answer among them.
  enum Kind { kCut, kNotJson, kWrongShape, kNotHttp, kClosed, kGood, kKinds };
  server.set_handler([](const testing::ReceivedRequest& request) {
    const std::size_t turn = std::stoul(request.body.substr(request.body.find("turn ") + 5));
    Answer answer;
    switch (turn % kKinds) {
      case kCut:
        answer = testing::chat_answer("this answer is cut");
        answer.drop_after = 12;
        break;
      case kNotJson:
        answer = testing::json_answer("<html>no</html>");
        break;
      case kWrongShape:
        answer = testing::json_answer(R"({"message":{"content":7}})");
        break;
      case kNotHttp:
        answer.raw = std::string("\x16\x03\x01garbage\r\n\r\n", 14);
        break;
      case kClosed:
        answer.close_without_answer = true;
        break;
      default:
        answer = testing::chat_answer(message_of(turn));
        break;
    }
    return answer;
  });
  start(address(server.base_url()), &server);
  const auto answers = chat_all(program_->port(), kTurns);
  const std::string decoding = error_reply("HTTP Error: error decoding response body");
  const std::string sending = error_reply("HTTP Error: error sending request for url (" +
                                          address(server.base_url()) + "/api/chat)");
  expect_answers(answers, [&](std::size_t turn) {
    switch (turn % kKinds) {
      case kCut:
      case kNotJson:
      case kWrongShape:
        return decoding;
      case kNotHttp:
      case kClosed:
        return sending;
      default:
        return reply_body(message_of(turn));
    }
  });
}

TEST_P(OllamaFaults, NeverAnsweringWhileEveryClientHangsUp) {
  FakeOllama server;
  server.set_handler([](const testing::ReceivedRequest&) {
    Answer answer = testing::chat_answer("never sent");
    answer.hold_until_released = true;
    return answer;
  });
  server.enqueue(testing::chat_answer("warm-up"));
  start(address(server.base_url()), &server);
  const std::size_t warm_up_requests = server.request_count();

  net::io_context io;
  net::steady_timer hang_up(io, net::steady_timer::time_point::max());
  std::atomic<std::size_t> answered = 0;
  std::atomic<std::size_t> hung_up = 0;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), program_->port());
  for (std::size_t turn = 0; turn < kTurns; ++turn) {
    net::co_spawn(
        io,
        [&, turn]() -> net::awaitable<void> {
          tcp::socket socket(io);
          if (auto [ec] = co_await socket.async_connect(endpoint, nothrow); ec) {
            co_return;
          }
          const std::string request = chat_request(turn);
          co_await net::async_write(socket, net::buffer(request), nothrow);
          // Hang up once every request has reached the Ollama server.
          co_await hang_up.async_wait(nothrow);
          boost::system::error_code ignored;
          if (socket.available(ignored) > 0) {
            ++answered;
          }
          socket.close(ignored);
          ++hung_up;
        },
        net::detached);
  }
  auto running = std::async(std::launch::async, [&] { io.run_for(kDeadline); });
  ASSERT_TRUE(server.wait_for_requests(warm_up_requests + kTurns, kDeadline));
  net::post(io, [&] { hang_up.cancel(); });
  // Every outgoing request is dropped: the Ollama server sees its connection
  // closed.
  EXPECT_TRUE(server.wait_for_client_closes(kTurns, kDeadline)) << server.client_close_count();
  running.wait();
  EXPECT_EQ(hung_up, kTurns);
  EXPECT_EQ(answered, 0u);
  EXPECT_EQ(server.connection_count(), warm_up_requests + kTurns);
  expect_alive_and_idle();
}

INSTANTIATE_TEST_SUITE_P(Paths, OllamaFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "by_name" : "by_number";
                         });

}  // namespace
}  // namespace corvexis::fault
