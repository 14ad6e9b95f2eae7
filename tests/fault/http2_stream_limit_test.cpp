// A client that opens one HTTP/2 stream more than the 200 it was allowed: only
// that stream is refused, and the 200 chat turns in flight all get answered.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "h2_client.hpp"

namespace corvexis::fault {
namespace {

using testing::Answer;
using testing::FakeOllama;

constexpr std::uint32_t kAllowed = 200;
constexpr std::string_view kChatBody = R"({"message":"hi"})";
constexpr std::string_view kHeldReply = R"({"reply":"held"})";

std::uint32_t client_stream(std::uint32_t index) { return 1 + 2 * index; }

// Run in clear text and over TLS (through the test's relay).
class Http2StreamLimit : public ::testing::TestWithParam<e2e::Transport> {};

TEST_P(Http2StreamLimit, RefusesTheStreamBeyondTheLimitAndServesTheOthers) {
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged ? "settings acknowledged" : "settings not yet acknowledged");
    FakeOllama ollama;
    ollama.set_handler([](const testing::ReceivedRequest&) {
      Answer held = testing::chat_answer("held");
      held.hold_until_released = true;
      return held;
    });
    e2e::ApiProgram program(ollama.base_url(), GetParam());
    ASSERT_TRUE(program.wait_listening());

    H2Connection connection(program.port());
    const Frame server_settings = connection.start(acknowledged);
    EXPECT_EQ(server_settings.setting(kMaxConcurrentStreamsSetting), kAllowed);
    std::string requests;
    for (std::uint32_t i = 0; i < kAllowed; ++i) {
      requests += chat_headers(client_stream(i)) + data_frames(client_stream(i), kChatBody);
    }
    ASSERT_TRUE(connection.send(requests));
    ASSERT_TRUE(ollama.wait_for_requests(kAllowed));

    // One stream too many, with a body that takes half the connection's
    // window: the server must consume it although nobody reads it.
    const std::uint32_t extra = client_stream(kAllowed);
    const std::string extra_body =
        acknowledged ? std::string(512 * 1024, 'x') : std::string(kChatBody);
    ASSERT_TRUE(connection.send(chat_headers(extra) + data_frames(extra, extra_body)));
    StreamOutcomes outcome;
    read_streams_until(connection, outcome, [&](const StreamOutcomes& o) {
      return o.resets.contains(extra) || o.goaway || o.closed;
    });
    EXPECT_FALSE(outcome.goaway);
    EXPECT_FALSE(outcome.closed);
    EXPECT_EQ(outcome.resets[extra], kRefusedStream);

    ollama.release();
    read_streams_until(connection, outcome, [&](const StreamOutcomes& o) {
      return o.ended.size() == kAllowed || o.goaway || o.closed;
    });
    EXPECT_FALSE(outcome.goaway);
    EXPECT_FALSE(outcome.closed);
    ASSERT_EQ(outcome.ended.size(), kAllowed);
    for (std::uint32_t i = 0; i < kAllowed; ++i) {
      EXPECT_EQ(outcome.bodies[client_stream(i)], kHeldReply) << "stream " << client_stream(i);
      EXPECT_TRUE(outcome.status_200[client_stream(i)]) << "stream " << client_stream(i);
      EXPECT_FALSE(outcome.resets.contains(client_stream(i))) << "stream " << client_stream(i);
    }
    EXPECT_EQ(ollama.request_count(), kAllowed);

    // The connection serves new streams again, with the window the refused
    // body took given back.
    if (acknowledged) {
      const std::uint32_t next = client_stream(kAllowed + 1);
      const std::string big_message = R"({"message":")" + std::string(768 * 1024, 'y') + R"("})";
      ASSERT_TRUE(connection.send(chat_headers(next) + data_frames(next, big_message)));
      read_streams_until(connection, outcome, [&](const StreamOutcomes& o) {
        return o.ended.contains(next) || o.resets.contains(next) || o.goaway || o.closed;
      });
      EXPECT_FALSE(outcome.goaway);
      EXPECT_EQ(outcome.bodies[next], kHeldReply);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Http2StreamLimit,
                         ::testing::Values(e2e::Transport::kClearText, e2e::Transport::kTls),
                         e2e::transport_name);

}  // namespace
}  // namespace corvexis::fault
