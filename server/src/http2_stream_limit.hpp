#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct nghttp2_option;

namespace corvexis::server {

// The limit on streams served at the same time on one HTTP/2 connection.
//
// nghttp2 treats a stream beyond its own SETTINGS_MAX_CONCURRENT_STREAMS as a
// connection error once the client has acknowledged the settings, and the
// GOAWAY would drop every request in flight on the connection. A client that
// opens one stream too many must see only that stream refused (RST_STREAM with
// REFUSED_STREAM). So nghttp2 is told that there is no limit (kUnlimited), the
// SETTINGS frame on the wire announces the real one (announce), and the
// connection admits streams itself (admit, release). A session set up so also
// needs the options of `configure`.
class StreamLimit {
 public:
  // The value handed to nghttp2: a count of streams no client reaches.
  static constexpr std::uint32_t kUnlimited = 0xffffffff;

  explicit StreamLimit(std::uint32_t limit) : limit_(limit) {}

  // nghttp2 keeps as many closed streams for its priority tree as its own
  // limit allows, which would be every stream the connection ever served:
  // this option keeps none.
  static void configure(nghttp2_option* option);

  // Sets every SETTINGS_MAX_CONCURRENT_STREAMS value of the server's first
  // frame, its SETTINGS, to the limit. `bytes` is the next piece of what the
  // server writes, in order, cut anywhere; everything after the first frame
  // passes unchanged.
  void announce(std::span<std::uint8_t> bytes);

  // A client opens a stream: true when it may be served (it counts from now
  // until release), false when it must be refused.
  bool admit();
  // An admitted stream has closed.
  void release();
  std::uint32_t open() const { return open_; }

 private:
  static constexpr std::size_t kFrameHeaderBytes = 9;

  std::uint32_t limit_;
  std::uint32_t open_ = 0;

  // How far announce has read into the output, the first frame's header, and
  // the identifier of the setting being read.
  std::size_t written_ = 0;
  bool first_frame_done_ = false;
  std::array<std::uint8_t, kFrameHeaderBytes> header_{};
  std::size_t payload_bytes_ = 0;
  std::uint16_t setting_id_ = 0;
};

}  // namespace corvexis::server
