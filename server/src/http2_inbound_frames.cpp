/*
 * Splits incoming bytes into steps that end right after each frame header, counting down the
 * preface or payload bytes to skip and collecting header bytes in between; progress stays in
 * members, so a later call resumes mid-frame.
 */
#include "http2_inbound_frames.hpp"

#include <algorithm>

namespace corvexis::server {

InboundFrames::Step InboundFrames::next(std::span<const std::uint8_t> bytes) {
  Step step;
  while (step.bytes < bytes.size()) {
    const std::size_t left = bytes.size() - step.bytes;
    if (preface_left_ > 0 || payload_left_ > 0) {
      // At most one count is nonzero: a payload length is only set after the preface has run out.
      std::size_t& skipped = preface_left_ > 0 ? preface_left_ : payload_left_;
      const std::size_t n = std::min(skipped, left);
      skipped -= n;
      step.bytes += n;
      continue;
    }
    header_[header_bytes_++] = bytes[step.bytes++];
    if (header_bytes_ == kFrameHeaderBytes) {
      header_bytes_ = 0;
      Header header;
      // Big-endian: bytes 0, 1, 2 give 258.
      header.length = static_cast<std::uint32_t>(header_[0]) << 16 |
                      static_cast<std::uint32_t>(header_[1]) << 8 | header_[2];
      header.type = header_[3];
      header.flags = header_[4];
      // The reserved bit is not part of the identifier.
      header.stream_id =
          static_cast<std::int32_t>((static_cast<std::uint32_t>(header_[5]) << 24 |
                                     static_cast<std::uint32_t>(header_[6]) << 16 |
                                     static_cast<std::uint32_t>(header_[7]) << 8 | header_[8]) &
                                    0x7fffffffu);
      // With length zero, the next byte starts another header.
      payload_left_ = header.length;
      step.header = header;
      return step;
    }
  }
  // Input ran out before a header was completed, so `step.header` stays empty.
  return step;
}

}  // namespace corvexis::server
