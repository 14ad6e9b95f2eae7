// What one HTTP/2 client can make the session hold or do: header blocks
// whose fields come from the dynamic table, frame headers cut between reads,
// and SETTINGS that would take a stream's window past its largest value.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "http2_exchange.hpp"
#include "http2_raw_client.hpp"
#include "http2_session.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using testing::abandon;
using testing::Http2RawClient;

constexpr std::size_t kFrameHeaderBytes = 9;
constexpr std::size_t kMaxFrame = 16'384;

// An HPACK integer with an `prefix`-bit prefix, its first byte or-ed with
// `first`.
std::string hpack_integer(std::uint8_t first, int prefix, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  std::string out;
  if (value < max) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field without indexing, with a literal name.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_integer(0, 7, name.size()) + std::string(name) +
         hpack_integer(0, 7, value.size()) + std::string(value);
}

// A literal field that enters the dynamic table, with a literal name.
std::string indexed_literal(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + hpack_integer(0, 7, name.size()) + std::string(name) +
         hpack_integer(0, 7, value.size()) + std::string(value);
}

std::string request_fields(std::string_view method, std::string_view path) {
  return literal(":method", method) + literal(":scheme", "http") + literal(":authority", "a") +
         literal(":path", path);
}

// A header block cut into HEADERS and CONTINUATION frames of `frame_bytes` at
// most each.
std::string header_frames(std::int32_t stream_id, std::string_view block, std::size_t frame_bytes,
                          bool end_stream) {
  Http2RawClient framer;
  framer.output();
  bool first = true;
  do {
    const std::string_view piece = block.substr(0, frame_bytes);
    block.remove_prefix(piece.size());
    std::uint8_t flags = block.empty() ? NGHTTP2_FLAG_END_HEADERS : 0;
    if (first && end_stream) {
      flags |= NGHTTP2_FLAG_END_STREAM;
    }
    framer.frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream_id, piece);
    first = false;
  } while (!block.empty());
  return framer.output();
}

struct BoundedFixture : ::testing::Test {
  net::io_context io;
  Http2Session session{io.get_executor()};
  Http2RawClient client;

  void SetUp() override { ASSERT_TRUE(session.start()); }
  void TearDown() override { abandon(io, session); }

  // Hands the session `bytes` in the pieces that `cuts` (offsets, rising)
  // make, then passes bytes both ways until nothing moves.
  void feed(const std::string& bytes, const std::vector<std::size_t>& cuts = {}) {
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      session.receive(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, cut - at));
      at = cut;
    }
    session.receive(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, bytes.size() - at));
    settle();
  }

  void settle() { testing::exchange(io, client, session); }

  std::vector<std::uint32_t> codes(std::uint8_t type, std::int32_t stream_id = -1) const {
    std::vector<std::uint32_t> found;
    for (const auto& frame : client.received(type, stream_id)) {
      found.push_back(frame.error_code);
    }
    return found;
  }
  std::string status(std::int32_t stream_id) const {
    const auto answers = client.received(NGHTTP2_HEADERS, stream_id);
    return answers.empty() ? "(none)" : answers.front().status;
  }
};

using Http2Continuations = BoundedFixture;

TEST_F(Http2Continuations, HowTheBytesAreCutDoesNotChangeTheAnswer) {
  // A valid request in HEADERS and the eight CONTINUATION frames nghttp2
  // takes after it.
  std::string block = request_fields("GET", "/ping");
  for (int i = 0; i < 8; ++i) {
    block += literal("x-filler", std::string(40, static_cast<char>('a' + i)));
  }
  const std::size_t frame_bytes = block.size() / 9 + 1;
  settle();
  const std::string frames = header_frames(1, block, frame_bytes, true);
  ASSERT_EQ(frames.size(), block.size() + 9 * kFrameHeaderBytes);
  struct Case {
    std::string_view name;
    // Where each frame's bytes are cut, from the start of its header.
    std::size_t offset;
  };
  const Case cases[] = {
      {"inside each frame header, after one byte", 1},
      {"inside each frame header, after eight bytes", 8},
      {"inside each payload", kFrameHeaderBytes + 3},
  };
  std::int32_t stream_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = header_frames(stream_id, block, frame_bytes, true);
    std::vector<std::size_t> cuts;
    for (std::size_t start = 0; start < bytes.size(); start += kFrameHeaderBytes + frame_bytes) {
      if (start + c.offset < bytes.size()) {
        cuts.push_back(start + c.offset);
      }
    }
    feed(bytes, cuts);
    EXPECT_EQ(status(stream_id), "200");
    EXPECT_TRUE(codes(NGHTTP2_GOAWAY).empty());
    stream_id += 2;
  }
}

using Http2HeaderWork = BoundedFixture;

// A field of 4,000 bytes put in the dynamic table, then its index repeated
// over HEADERS and eight CONTINUATION frames: 147 KB that would decode to
// about 590 MB.
std::string table_bomb(std::int32_t stream_id, std::string_view method, std::string_view path,
                       bool end_stream) {
  std::string block =
      request_fields(method, path) + indexed_literal("x-bomb", std::string(4'000, 'b'));
  // The newest entry of the dynamic table: index 62.
  block.resize(9 * kMaxFrame, static_cast<char>(0x80 | 62));
  return header_frames(stream_id, block, kMaxFrame, end_stream);
}

TEST_F(Http2HeaderWork, ABlockFarPastTheListLimitEndsTheConnectionBeforeItIsDecoded) {
  settle();
  // A request within the limit is answered first: the connection ends with
  // nothing in flight lost to it but the block's own stream.
  client.headers(1, Http2RawClient::request("GET", "/ping"), true);
  settle();
  ASSERT_EQ(status(1), "200");
  feed(table_bomb(3, "GET", "/ping", true));
  EXPECT_EQ(codes(NGHTTP2_GOAWAY), std::vector<std::uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
  EXPECT_EQ(status(3), "(none)");
  EXPECT_FALSE(session.wants_read());
}

TEST_F(Http2HeaderWork, ABlockAtFourTimesTheListLimitIsStillAnswered431) {
  settle();
  // Fields of 4,000 bytes (4,040 counted each) from the table, 16 of them:
  // 64,640 counted with the pseudo-header fields, within the limit of work.
  std::string block =
      request_fields("GET", "/ping") + indexed_literal("x-bomb", std::string(4'000, 'b'));
  block += std::string(15, static_cast<char>(0x80 | 62));
  feed(header_frames(1, block, kMaxFrame, true));
  EXPECT_EQ(status(1), "431");
  EXPECT_TRUE(codes(NGHTTP2_GOAWAY).empty());
}

TEST_F(Http2HeaderWork, TrailersFarPastTheListLimitEndTheConnection) {
  settle();
  // Written by hand, as the bomb is, so that the client's encoder keeps the
  // same dynamic table as the server's decoder.
  feed(header_frames(1,
                     request_fields("POST", "/chat") + literal("content-type", "application/json"),
                     kMaxFrame, false));
  client.data(1, "{\"message\":", false);
  settle();
  std::string block = indexed_literal("x-bomb", std::string(4'000, 'b'));
  block.resize(9 * kMaxFrame, static_cast<char>(0x80 | 62));
  feed(header_frames(1, block, kMaxFrame, true));
  EXPECT_EQ(codes(NGHTTP2_GOAWAY), std::vector<std::uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
  EXPECT_EQ(status(1), "(none)");
}

TEST_F(Http2HeaderWork, ABlockOnARefusedStreamIsNotLookedAt) {
  settle();
  // Every stream the limit allows waits for its body.
  for (std::int32_t i = 0; i < 200; ++i) {
    client.headers(1 + 2 * i,
                   Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}),
                   false);
  }
  settle();
  feed(table_bomb(401, "GET", "/ping", true));
  EXPECT_EQ(codes(NGHTTP2_RST_STREAM, 401), std::vector<std::uint32_t>{NGHTTP2_REFUSED_STREAM});
  EXPECT_TRUE(codes(NGHTTP2_GOAWAY).empty());
}

using Http2UnreadAnswers = BoundedFixture;

TEST_F(Http2UnreadAnswers, NoTurnStartsForAStreamWhoseClientCannotReceive) {
  // The client's windows for what the server sends are shut.
  client.frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x04", 2) + Http2RawClient::number(0));
  settle();
  client.headers(
      1, Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}), false);
  client.data(1, "{", true);
  settle();
  EXPECT_EQ(session.running_tasks(), 0u) << "a turn started for a client that cannot receive";
  EXPECT_EQ(status(1), "(none)");
  // Once the client can take some of it, the turn runs and is answered.
  client.frame(NGHTTP2_WINDOW_UPDATE, 0, 1, Http2RawClient::number(100));
  settle();
  EXPECT_EQ(status(1), "400");
  EXPECT_TRUE(codes(NGHTTP2_GOAWAY).empty());
}

using Http2SettingsWindow = BoundedFixture;

TEST_F(Http2SettingsWindow, AnInitialWindowThatOverflowsAnOpenStreamIsAConnectionError) {
  constexpr std::uint32_t kMaxWindow = 0x7fffffff;
  struct Case {
    std::string_view name;
    std::uint32_t initial_window;
    // The size of the pieces the client's bytes come in; 0 for whole.
    std::size_t piece;
    bool connection_error;
  };
  const Case cases[] = {
      {"the largest window exactly", 65'536, 0, false},
      {"one past the largest window", 65'537, 0, true},
      {"one past, the SETTINGS cut into single bytes", 65'537, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context context;
    Http2Session fresh(context.get_executor());
    ASSERT_TRUE(fresh.start());
    Http2RawClient raw;
    // A chat turn that waits for its body keeps stream 1 open; its window
    // is raised to one below the largest.
    raw.headers(1, Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}),
                false);
    raw.frame(NGHTTP2_WINDOW_UPDATE, 0, 1, Http2RawClient::number(kMaxWindow - 65'535 - 1));
    std::string bytes = raw.output();
    fresh.receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    context.poll();
    raw.frame(NGHTTP2_SETTINGS, 0, 0,
              std::string("\x00\x04", 2) + Http2RawClient::number(c.initial_window));
    bytes = raw.output();
    const std::size_t piece = c.piece == 0 ? bytes.size() : c.piece;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      fresh.receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                              std::min(piece, bytes.size() - at)));
    }
    context.restart();
    context.poll();
    std::string out;
    ASSERT_TRUE(fresh.send(out, 1 << 20));
    ASSERT_TRUE(raw.input(out));
    std::vector<std::uint32_t> goaways;
    for (const auto& frame : raw.received(NGHTTP2_GOAWAY)) {
      goaways.push_back(frame.error_code);
    }
    EXPECT_TRUE(raw.received(NGHTTP2_RST_STREAM, 1).empty()) << "the stream alone was reset";
    if (c.connection_error) {
      EXPECT_EQ(goaways, std::vector<std::uint32_t>{NGHTTP2_FLOW_CONTROL_ERROR});
      EXPECT_FALSE(fresh.wants_read());
    } else {
      EXPECT_TRUE(goaways.empty());
      EXPECT_TRUE(fresh.wants_read());
    }
    abandon(context, fresh);
  }
}

}  // namespace
}  // namespace corvexis::server
