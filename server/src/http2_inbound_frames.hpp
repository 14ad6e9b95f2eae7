#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvexis::server {

// Follows the frame boundaries of what an HTTP/2 client sends, its connection
// preface first, so that the session can look at each frame's header before
// nghttp2 takes the frame's payload.
class InboundFrames {
 public:
  static constexpr std::size_t kPrefaceBytes = 24;
  static constexpr std::size_t kFrameHeaderBytes = 9;

  struct Header {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::int32_t stream_id = 0;
  };

  struct Step {
    // How many of the bytes to hand on before the next look.
    std::size_t bytes = 0;
    // Set when those bytes end with a complete frame header: that frame's.
    std::optional<Header> header;
  };

  // `bytes` is the next piece of what the client sent, cut anywhere. The step
  // ends right after the next complete frame header, or with the bytes.
  Step next(std::span<const std::uint8_t> bytes);

  // How many bytes of a frame header the steps so far ended inside of: the
  // last step's bytes end with them. Zero between frame headers.
  std::size_t partial_header_bytes() const { return header_bytes_; }
  // The nine bytes of the frame header that the last step completed.
  std::span<const std::uint8_t> last_header() const { return header_; }

 private:
  std::size_t preface_left_ = kPrefaceBytes;
  std::size_t payload_left_ = 0;
  std::array<std::uint8_t, kFrameHeaderBytes> header_{};
  std::size_t header_bytes_ = 0;
};

}  // namespace corvexis::server
