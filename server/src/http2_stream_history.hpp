#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvexis::server {

// What an HTTP/2 connection remembers of the streams its client opened, and
// what it does with a DATA or HEADERS frame on a stream that is no longer
// open. nghttp2 keeps no closed streams here (StreamLimit::configure), so it
// can tell a closed stream from an idle one only by the highest identifier,
// and ignores both kinds of frame on every closed stream.
//
// The rules (RFC 9113 sections 5.1, 5.1.1 and 6.1), for a client stream at or
// below the highest identifier used, not open:
// - HEADERS on a stream never opened (or closed too long ago to be
//   remembered): a new stream with a lower identifier, a connection error
//   PROTOCOL_ERROR. On a remembered closed stream nghttp2 decodes the block
//   for the header-compression state and drops it.
// - DATA after the server reset the stream: ignored (its window is given
//   back), as frames the client sent before it saw the reset must be.
// - DATA after both sides ended the stream: a connection error STREAM_CLOSED,
//   as nghttp2 answers DATA that comes after the client's END_STREAM while
//   the stream is still open, so the fault gets one answer whatever the
//   timing.
// - DATA after the client reset the stream, on a stream never opened, or on
//   one no longer remembered: a stream error STREAM_CLOSED. The server's
//   RST_STREAM makes later frames on that stream ignored.
class StreamHistory {
 public:
  // Every stream that can be open at once, twice over: a frame the client
  // sent before it learnt that a stream closed is still told apart when as
  // many streams again closed meanwhile.
  static constexpr std::size_t kRemembered = 400;

  enum class End { kBothEnded, kResetByClient, kResetByServer };
  enum class Verdict { kPass, kResetStream, kStreamClosedError, kProtocolError };

  // A HEADERS frame of the client: a client stream (odd) raises the highest
  // identifier used.
  void headers_seen(std::int32_t stream_id);
  std::int32_t highest() const { return highest_; }

  // A stream closed, or the server reset one already closed.
  void closed(std::int32_t stream_id, End end);
  std::optional<End> end_of(std::int32_t stream_id) const;

  // What to do with a frame of `type` on a client stream that is not open.
  Verdict verdict(std::uint8_t type, std::int32_t stream_id) const;

 private:
  std::int32_t highest_ = 0;
  // The most recently closed streams, oldest overwritten first.
  std::vector<std::pair<std::int32_t, End>> closed_;
  std::size_t next_ = 0;
};

}  // namespace corvexis::server
