// An HTTP/2 client that keeps the default windows and never sends
// WINDOW_UPDATE, with many chat turns whose replies are 1 MiB each: the
// program keeps what the connection holds for it within its bound, resets the
// streams it gives up with ENHANCE_YOUR_CALM and drops their requests to
// Ollama, while a client that reads gets every answer exact.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "h2_client.hpp"

namespace corvexis::fault {
namespace {

using testing::Answer;
using testing::FakeOllama;

constexpr std::size_t kReplyBytes = 1024 * 1024;
// The program's bound on one connection's unsent answers (16 MiB): the first
// answer whole, then as many more as fit. The answered turns offer half as
// much again.
constexpr std::size_t kConnectionAnswerBytes = 16 * 1024 * 1024;
constexpr std::uint32_t kAnswered = 24;
constexpr std::uint32_t kHeld = 20;
constexpr std::uint32_t kReaderStreams = 4;

std::uint32_t client_stream(std::uint32_t index) { return 1 + 2 * index; }

std::string chat_body(std::string_view message) {
  return R"({"message":")" + std::string(message) + R"("})";
}

std::string reply_of(char letter) { return std::string(kReplyBytes, letter); }

std::string window_update(std::uint32_t stream_id, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment);
  return frame(kWindowUpdate, 0, stream_id, payload);
}

// Reads frames until `done` holds or the connection ends; a reader opens the
// windows again for every DATA frame it takes.
template <class Done>
void read_until(H2Connection& connection, StreamOutcomes& outcome, bool reads, Done done) {
  read_streams_until(connection, outcome, done, [&](const Frame& data) {
    if (!reads || data.payload.empty()) {
      return true;
    }
    const auto n = static_cast<std::uint32_t>(data.payload.size());
    std::string updates = window_update(0, n);
    if ((data.flags & kEndStream) == 0) {
      updates += window_update(data.stream_id, n);
    }
    return connection.send(updates);
  });
}

TEST(UnreadAnswers, AConnectionThatTakesNothingHoldsItsBoundWhileReadersAreServed) {
  FakeOllama ollama;
  ollama.set_handler([](const testing::ReceivedRequest& request) {
    if (request.body.find(R"("content":"hold")") != std::string::npos) {
      Answer held = testing::chat_answer("held");
      held.hold_until_released = true;
      return held;
    }
    const std::size_t at = request.body.find(R"("content":"read-)");
    if (at != std::string::npos) {
      return testing::chat_answer(reply_of(request.body[at + 16]));
    }
    // Answered once every turn of the hostile connection has reached this
    // server, so that those that wait are in flight when the others end.
    Answer big = testing::chat_answer(reply_of('x'));
    big.hold_until_requests = kAnswered + kHeld;
    return big;
  });
  e2e::ApiProgram program(ollama.base_url());
  ASSERT_TRUE(program.wait_listening());

  // Turns answered with 1 MiB, then turns held by Ollama, all on streams of
  // one connection whose client never opens its windows again.
  H2Connection hostile(program.port());
  hostile.start();
  std::string requests;
  for (std::uint32_t i = 0; i < kAnswered + kHeld; ++i) {
    requests += chat_headers(client_stream(i)) +
                data_frames(client_stream(i), chat_body(i < kAnswered ? "big" : "hold"));
  }
  ASSERT_TRUE(hostile.send(requests));
  StreamOutcomes unread;
  read_until(hostile, unread, false, [](const StreamOutcomes& o) {
    return o.status_200.size() + o.resets.size() >= kAnswered + kHeld || o.goaway;
  });
  EXPECT_FALSE(unread.goaway);
  EXPECT_FALSE(unread.closed);
  std::size_t held_bytes = 0;
  for (std::uint32_t i = 0; i < kAnswered + kHeld; ++i) {
    const std::uint32_t id = client_stream(i);
    SCOPED_TRACE("stream " + std::to_string(id));
    ASSERT_NE(unread.status_200.contains(id), unread.resets.contains(id));
    if (unread.status_200.contains(id)) {
      EXPECT_LT(i, kAnswered) << "a held turn was answered";
      held_bytes += kReplyBytes;
    } else {
      EXPECT_EQ(unread.resets[id], kEnhanceYourCalm);
    }
  }
  EXPECT_GE(held_bytes, kReplyBytes);
  EXPECT_LE(held_bytes, kConnectionAnswerBytes);
  // The held turns were given up with the others: every request to Ollama,
  // answered or held, ends with its connection closed by the program.
  EXPECT_TRUE(ollama.wait_for_client_closes(kAnswered + kHeld));

  // Meanwhile a client that reads gets each of its 1 MiB answers whole, and
  // /ping and a chat turn over HTTP/1.1 are answered.
  H2Connection reader(program.port());
  reader.start();
  std::string reads;
  for (std::uint32_t i = 0; i < kReaderStreams; ++i) {
    const std::string message = "read-" + std::string(1, static_cast<char>('a' + i));
    reads += chat_headers(client_stream(i)) + data_frames(client_stream(i), chat_body(message));
  }
  ASSERT_TRUE(reader.send(reads));
  StreamOutcomes read;
  read_until(reader, read, true, [](const StreamOutcomes& o) {
    return o.ended.size() + o.resets.size() >= kReaderStreams || o.goaway;
  });
  EXPECT_FALSE(read.goaway);
  EXPECT_TRUE(read.resets.empty());
  for (std::uint32_t i = 0; i < kReaderStreams; ++i) {
    const std::uint32_t id = client_stream(i);
    EXPECT_EQ(read.bodies[id], R"({"reply":")" + reply_of(static_cast<char>('a' + i)) + R"("})")
        << "stream " << id;
  }
  EXPECT_EQ(h1_ping(program.port()), e2e::kPingBody);
  EXPECT_EQ(h2_ping(program.port()), e2e::kPingBody);
  const std::string small = chat_body("read-s");
  const e2e::HttpAnswer chat =
      e2e::exchange(program.port(),
                    "POST /chat HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                    "content-length: " +
                        std::to_string(small.size()) + "\r\n\r\n" + small);
  EXPECT_EQ(chat.status, 200u);
  EXPECT_EQ(chat.body, R"({"reply":")" + reply_of('s') + R"("})");
}

}  // namespace
}  // namespace corvexis::fault
