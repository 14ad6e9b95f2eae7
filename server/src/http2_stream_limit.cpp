#include "http2_stream_limit.hpp"

#include <nghttp2/nghttp2.h>
#include <nghttp2/nghttp2ver.h>

// The stream limit and the stream history (http2_stream_history.hpp) are
// written for what nghttp2 1.52.0 (Debian 12's, with its security patches)
// does inside, not for its documented interface alone:
// - Its first frame is the server's SETTINGS, which announce rewrites on the
//   wire.
// - It reads its local SETTINGS_MAX_CONCURRENT_STREAMS (kUnlimited here) in
//   these places of lib/nghttp2_session.c: when request HEADERS open a stream
//   (beyond the acknowledged value a connection error PROTOCOL_ERROR, beyond
//   the value not yet acknowledged RST_STREAM REFUSED_STREAM; also for
//   PUSH_PROMISE); in nghttp2_session_adjust_closed_stream (how many closed
//   streams stay for the priority tree, none with configure's option); in
//   nghttp2_session_adjust_idle_stream (idle streams kept: 100 at most, as
//   with the real limit); when PRIORITY_UPDATE opens an idle stream (beyond
//   it a connection error); when the client acknowledges the SETTINGS (the
//   pending value becomes the local one); and in
//   nghttp2_session_get_local_settings.
// - Without closed streams it ignores DATA and HEADERS on every stream it no
//   longer has (decoding such HEADERS for the compression state), so the
//   session judges those frames itself.
// Before moving to another version, check each of these and run the tests
// of StreamLimit, Http2Session and Http2StreamStates.
static_assert(NGHTTP2_VERSION_NUM == 0x013400,
              "the HTTP/2 stream limit and stream history are written for nghttp2 1.52.0");

namespace corvexis::server {
namespace {

constexpr std::uint8_t kSettingsFrame = 0x4;
constexpr std::uint8_t kAckFlag = 0x1;
constexpr std::uint16_t kMaxConcurrentStreamsSetting = 0x3;
// A setting is a 16-bit identifier followed by a 32-bit value.
constexpr std::size_t kSettingBytes = 6;
constexpr std::size_t kSettingIdBytes = 2;

}  // namespace

void StreamLimit::configure(nghttp2_option* option) {
  nghttp2_option_set_no_closed_streams(option, 1);
}

void StreamLimit::announce(std::span<std::uint8_t> bytes) {
  for (std::uint8_t& byte : bytes) {
    if (first_frame_done_) {
      return;
    }
    const std::size_t at = written_++;
    if (at < kFrameHeaderBytes) {
      header_[at] = byte;
      if (at + 1 == kFrameHeaderBytes) {
        payload_bytes_ = static_cast<std::size_t>(header_[0]) << 16 |
                         static_cast<std::size_t>(header_[1]) << 8 | header_[2];
        // Only a SETTINGS frame that is not an acknowledgement carries values.
        first_frame_done_ =
            header_[3] != kSettingsFrame || (header_[4] & kAckFlag) != 0 || payload_bytes_ == 0;
      }
      continue;
    }
    const std::size_t offset = at - kFrameHeaderBytes;
    const std::size_t field = offset % kSettingBytes;
    if (field < kSettingIdBytes) {
      setting_id_ = static_cast<std::uint16_t>(setting_id_ << 8 | byte);
    } else if (setting_id_ == kMaxConcurrentStreamsSetting) {
      // The value is big-endian: its first byte is the limit's highest.
      const std::size_t shift = 8 * (kSettingBytes - 1 - field);
      byte = static_cast<std::uint8_t>(limit_ >> shift);
    }
    if (offset + 1 == payload_bytes_) {
      first_frame_done_ = true;
    }
  }
}

bool StreamLimit::admit() {
  if (open_ >= limit_) {
    return false;
  }
  ++open_;
  return true;
}

void StreamLimit::release() {
  if (open_ > 0) {
    --open_;
  }
}

}  // namespace corvexis::server
