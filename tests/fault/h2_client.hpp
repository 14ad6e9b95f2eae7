#pragma once

// A raw HTTP/2 client for the fault tests: hand-made frames over a blocking
// loopback socket, and the frames the server sends read back one by one, each
// wait with a deadline. Header blocks are written as HPACK literals, which
// every decoder must take; answers are looked at through their DATA frames.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_harness.hpp"

namespace corvexis::fault {

using testing::Fd;

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
enum FrameFlag : std::uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
};
enum ErrorCode : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kEnhanceYourCalm = 0xb,
};
inline constexpr std::uint16_t kMaxConcurrentStreamsSetting = 0x3;

inline void put32(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

inline std::uint32_t get32(std::string_view bytes) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8 |
         static_cast<std::uint8_t>(bytes[3]);
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                         std::string_view payload = {}) {
  std::string out;
  out += static_cast<char>(payload.size() >> 16);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream_id);
  out += payload;
  return out;
}

inline std::string settings_frame(
    const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {}) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id);
    put32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

inline std::string settings_ack() { return frame(kSettings, kAck, 0); }

inline std::string rst_stream(std::uint32_t stream_id, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream_id, payload);
}

// An HPACK literal field without indexing and with a literal name; names and
// values are shorter than 127 bytes.
inline std::string literal_field(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

inline std::string request_block(std::string_view method, std::string_view path,
                                 std::string_view content_type = {}) {
  std::string block = literal_field(":method", method) + literal_field(":scheme", "http") +
                      literal_field(":authority", "127.0.0.1") + literal_field(":path", path);
  if (!content_type.empty()) {
    block += literal_field("content-type", content_type);
  }
  return block;
}

inline std::string get_request(std::uint32_t stream_id, std::string_view path) {
  return frame(kHeaders, kEndHeaders | kEndStream, stream_id, request_block("GET", path));
}

// The HEADERS of a POST /chat whose body follows in DATA frames.
inline std::string chat_headers(std::uint32_t stream_id) {
  return frame(kHeaders, kEndHeaders, stream_id,
               request_block("POST", "/chat", "application/json"));
}

// DATA frames that carry `body` on a stream, the last one ending it.
inline std::string data_frames(std::uint32_t stream_id, std::string_view body,
                               std::size_t max_frame = 16'384) {
  std::string out;
  do {
    const std::string_view piece = body.substr(0, max_frame);
    body.remove_prefix(piece.size());
    out += frame(kData, body.empty() ? kEndStream : 0, stream_id, piece);
  } while (!body.empty());
  return out;
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  std::string payload;

  // The error code of RST_STREAM and GOAWAY.
  std::uint32_t error_code() const {
    return get32(std::string_view(payload).substr(type == kGoaway ? 4 : 0, 4));
  }
  // The value of a setting in a SETTINGS frame.
  std::optional<std::uint32_t> setting(std::uint16_t id) const {
    for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
      const auto entry_id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[at]) << 8 |
                                                       static_cast<std::uint8_t>(payload[at + 1]));
      if (entry_id == id) {
        return get32(std::string_view(payload).substr(at + 2, 4));
      }
    }
    return std::nullopt;
  }
};

// One client connection.
class H2Connection {
 public:
  explicit H2Connection(std::uint16_t port)
      : fd_(testing::connect_or_throw(port, "cannot connect to the API")) {}

  // Sends everything; false when the server ended the connection first.
  bool send(std::string_view bytes) {
    const int error = testing::send_all(fd_.get(), bytes);
    if (error == EPIPE || error == ECONNRESET) {
      return false;
    }
    if (error != 0) {
      throw std::runtime_error("send failed: " + std::string(std::strerror(error)));
    }
    return true;
  }

  // The next frame from the server; nothing once the server has closed the
  // connection (or reset it). Throws when the deadline passes first: it
  // guards against a program that hangs, and leaves room for a sanitizer
  // build on a loaded machine, where a frame that waits on megabytes of
  // answers may be long in coming.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!fill(9, timeout)) {
      return std::nullopt;
    }
    const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[0])) << 16 |
                        static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[1])) << 8 |
                        static_cast<std::uint8_t>(buffer_[2]);
    if (!fill(9 + length, timeout)) {
      return std::nullopt;
    }
    Frame out;
    out.type = static_cast<std::uint8_t>(buffer_[3]);
    out.flags = static_cast<std::uint8_t>(buffer_[4]);
    out.stream_id = get32(std::string_view(buffer_).substr(5, 4)) & 0x7fffffff;
    out.payload = buffer_.substr(9, length);
    buffer_.erase(0, 9 + length);
    return out;
  }

  // Sends the preface and an empty SETTINGS frame, reads the server's
  // SETTINGS and returns it; `ack` also acknowledges it.
  Frame start(bool ack = true) {
    if (!send(std::string(kPreface) + settings_frame())) {
      throw std::runtime_error("the server closed the connection at once");
    }
    for (;;) {
      auto next = read_frame();
      if (!next) {
        throw std::runtime_error("the server closed the connection before its SETTINGS");
      }
      if (next->type == kSettings && (next->flags & kAck) == 0) {
        if (ack && !send(settings_ack())) {
          throw std::runtime_error("the server closed the connection");
        }
        return *next;
      }
    }
  }

  int fd() const { return fd_.get(); }

 private:
  // Waits until `size` bytes are buffered; false when the connection ended.
  bool fill(std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        throw std::runtime_error("no frame from the server in time");
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return false;
      }
      if (n < 0) {
        throw std::runtime_error("recv failed: " + std::string(std::strerror(errno)));
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  Fd fd_;
  std::string buffer_;
};

// What came back on the streams of one connection, frame by frame.
struct StreamOutcomes {
  // Streams whose HEADERS came: whether ":status: 200" was their first field
  // (entry 8 of the static table, one indexed byte).
  std::map<std::uint32_t, bool> status_200;
  std::map<std::uint32_t, std::string> bodies;  // the DATA so far
  std::set<std::uint32_t> ended;                // END_STREAM seen
  std::map<std::uint32_t, std::uint32_t> resets;
  bool goaway = false;
  bool closed = false;
};

// Reads frames into `outcome` until `done(outcome)` holds or the connection
// ends. `on_data` sees each DATA frame once it is counted (a client that
// reads opens its windows again there); false from it means the server
// ended the connection.
template <class Done, class OnData>
void read_streams_until(H2Connection& connection, StreamOutcomes& outcome, Done done,
                        OnData on_data) {
  while (!done(outcome)) {
    auto next = connection.read_frame();
    if (!next) {
      outcome.closed = true;
      return;
    }
    switch (next->type) {
      case kGoaway:
        outcome.goaway = true;
        break;
      case kRstStream:
        outcome.resets[next->stream_id] = next->error_code();
        break;
      case kHeaders:
        outcome.status_200.try_emplace(
            next->stream_id,
            !next->payload.empty() && static_cast<std::uint8_t>(next->payload[0]) == 0x88);
        if ((next->flags & kEndStream) != 0) {
          outcome.ended.insert(next->stream_id);
        }
        break;
      case kData:
        outcome.bodies[next->stream_id] += next->payload;
        if ((next->flags & kEndStream) != 0) {
          outcome.ended.insert(next->stream_id);
        }
        if (!on_data(*next)) {
          outcome.closed = true;
          return;
        }
        break;
      default:
        break;
    }
  }
}

template <class Done>
void read_streams_until(H2Connection& connection, StreamOutcomes& outcome, Done done) {
  read_streams_until(connection, outcome, done, [](const Frame&) { return true; });
}

// GET /ping on a connection of its own; the body of the answer, or a note of
// what went wrong.
inline std::string h2_ping(std::uint16_t port) {
  H2Connection connection(port);
  connection.start();
  if (!connection.send(get_request(1, "/ping"))) {
    return "(connection closed)";
  }
  std::string body;
  while (auto next = connection.read_frame()) {
    if (next->stream_id != 1) {
      continue;
    }
    if (next->type == kRstStream) {
      return "(stream reset)";
    }
    if (next->type == kData) {
      body += next->payload;
    }
    if ((next->flags & kEndStream) != 0 && (next->type == kData || next->type == kHeaders)) {
      return body;
    }
  }
  return "(connection closed)";
}

// GET /ping over HTTP/1.1 on a connection of its own.
inline std::string h1_ping(std::uint16_t port) {
  return e2e::exchange(port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body;
}

}  // namespace corvexis::fault
