// HTTP/2 floods on one connection: the flooding connection ends (with a GOAWAY
// where the client reads), while other connections, HTTP/1.1 and HTTP/2, keep
// being served and the program stays up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api_harness.hpp"
#include "h2_client.hpp"

namespace corvexis::fault {
namespace {

using namespace std::chrono_literals;

// HEADERS of a POST /chat, then its reset, again and again: every stream
// starts a request that is abandoned at once.
std::string rapid_reset(std::uint32_t pairs) {
  std::string out;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint32_t id = 1 + 2 * i;
    out += chat_headers(id) + rst_stream(id, kCancel);
  }
  return out;
}

// A header block that never ends: HEADERS without END_HEADERS, then
// CONTINUATION frames, each with one more field.
std::string continuation_flood(std::uint32_t frames) {
  std::string out = frame(kHeaders, 0, 1, request_block("GET", "/ping"));
  for (std::uint32_t i = 0; i < frames; ++i) {
    out += frame(kContinuation, 0, 1, literal_field("x-filler", "continuation"));
  }
  return out;
}

std::string ping_flood(std::uint32_t pings) {
  std::string out;
  for (std::uint32_t i = 0; i < pings; ++i) {
    out += frame(kPing, 0, 0, "12345678");
  }
  return out;
}

std::string settings_flood(std::uint32_t frames) {
  std::string out;
  for (std::uint32_t i = 0; i < frames; ++i) {
    out += settings_frame({{0x4, 65'535 + (i % 2)}});
  }
  return out;
}

// One SETTINGS frame with a thousand entries.
std::string settings_many() {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> entries;
  for (std::uint32_t i = 0; i < 1'000; ++i) {
    entries.emplace_back(0x4, 65'535);
  }
  return settings_frame(entries);
}

struct Flood {
  std::string name;
  std::string bytes;
  // Whether the flooding client reads what the server sends while it floods.
  bool reads;
  // The error code of the GOAWAY a reading client gets.
  std::uint32_t goaway_code;
};

// How the flooding connection ended.
struct FloodEnd {
  bool goaway = false;
  std::uint32_t goaway_code = 0;
  bool ended = false;
  std::string failure;
};

void read_to_end(H2Connection& connection, FloodEnd& end) {
  while (auto next = connection.read_frame()) {
    if (next->type == kGoaway && !end.goaway) {
      end.goaway = true;
      end.goaway_code = next->error_code();
    }
  }
  end.ended = true;
}

// Sends the flood on a started connection and waits until the server ends
// the connection. A client that reads takes every frame as it comes; one
// that does not looks only once it has sent everything (or was cut off).
FloodEnd run_flood(H2Connection& connection, const Flood& flood) {
  FloodEnd end;
  std::string send_failure;
  std::thread sender([&] {
    try {
      connection.send(flood.bytes);
    } catch (const std::exception& error) {
      send_failure = error.what();
    }
  });
  try {
    if (!flood.reads) {
      sender.join();
    }
    read_to_end(connection, end);
  } catch (const std::exception& error) {
    end.failure = error.what();
  }
  if (sender.joinable()) {
    sender.join();
  }
  if (end.failure.empty()) {
    end.failure = send_failure;
  }
  return end;
}

// Run in clear text and over TLS (through the test's relay).
class Http2Floods : public ::testing::TestWithParam<e2e::Transport> {};

TEST_P(Http2Floods, EndTheFloodingConnectionWhileOthersAreServed) {
  // The answers come from nghttp2's defences: a budget of stream resets, a
  // bound on CONTINUATION frames, on queued acknowledgements and on entries
  // of one SETTINGS frame.
  const Flood floods[] = {
      {"rapid reset", rapid_reset(5'000), true, kInternalError},
      {"CONTINUATION flood", continuation_flood(100'000), true, kProtocolError},
      {"PING flood", ping_flood(200'000), true, kProtocolError},
      {"PING flood from a client that does not read", ping_flood(200'000), false, 0},
      {"SETTINGS flood from a client that does not read", settings_flood(200'000), false, 0},
      {"SETTINGS frame with too many entries", settings_many(), true, kEnhanceYourCalm},
  };
  e2e::ApiProgram program(e2e::no_ollama_url(), GetParam());
  ASSERT_TRUE(program.wait_listening());
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    H2Connection flooding(program.port());
    flooding.start();
    FloodEnd end;
    std::thread flood_thread([&] { end = run_flood(flooding, flood); });
    // Served while the flood runs...
    EXPECT_EQ(h1_ping(program.port()), e2e::kPingBody);
    EXPECT_EQ(h2_ping(program.port()), e2e::kPingBody);
    flood_thread.join();
    EXPECT_EQ(end.failure, "");
    EXPECT_TRUE(end.ended);
    if (flood.reads) {
      EXPECT_TRUE(end.goaway);
      EXPECT_EQ(end.goaway_code, flood.goaway_code);
    }
    // ...and after it.
    EXPECT_EQ(h1_ping(program.port()), e2e::kPingBody);
    EXPECT_EQ(h2_ping(program.port()), e2e::kPingBody);
  }
  // Still the same process: its console ends it normally.
  program.process().close_input();
  EXPECT_EQ(program.process().wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Http2Floods,
                         ::testing::Values(e2e::Transport::kClearText, e2e::Transport::kTls),
                         e2e::transport_name);

}  // namespace
}  // namespace corvexis::fault
