/*
 * Judges frames on streams no longer open from two records, the highest client identifier and a
 * fixed-size ring of how streams ended, which headers_seen and closed fill and verdict reads.
 */
#include "http2_stream_history.hpp"

#include <algorithm>

namespace corvexis::server {
namespace {

constexpr std::uint8_t kDataFrame = 0x0;
constexpr std::uint8_t kHeadersFrame = 0x1;

}  // namespace

// Must follow verdict for the same frame: with highest_ at 3, raising it to 5 first would turn a
// new stream 5 into kProtocolError.
void StreamHistory::headers_seen(std::int32_t stream_id) {
  if (stream_id % 2 == 1) {
    highest_ = std::max(highest_, stream_id);
  }
}

void StreamHistory::closed(std::int32_t stream_id, End end) {
  const auto known = std::find_if(closed_.begin(), closed_.end(), [stream_id](const auto& entry) {
    return entry.first == stream_id;
  });
  if (known != closed_.end()) {
    known->second = end;
    return;
  }
  if (closed_.size() < kRemembered) {
    closed_.emplace_back(stream_id, end);
    return;
  }
  // next_ stays 0 while the ring fills, so it points at the oldest entry: closure 401 overwrites
  // slot 0.
  closed_[next_] = {stream_id, end};
  next_ = (next_ + 1) % kRemembered;
}

std::optional<StreamHistory::End> StreamHistory::end_of(std::int32_t stream_id) const {
  const auto known = std::find_if(closed_.begin(), closed_.end(), [stream_id](const auto& entry) {
    return entry.first == stream_id;
  });
  if (known == closed_.end()) {
    return std::nullopt;
  }
  return known->second;
}

StreamHistory::Verdict StreamHistory::verdict(std::uint8_t type, std::int32_t stream_id) const {
  // Idle streams, the server's own and the connection are nghttp2's to judge.
  if (stream_id <= 0 || stream_id > highest_ || stream_id % 2 == 0) {
    return Verdict::kPass;
  }
  const std::optional<End> end = end_of(stream_id);
  if (type == kHeadersFrame) {
    return end ? Verdict::kPass : Verdict::kProtocolError;
  }
  if (type != kDataFrame || end == End::kResetByServer) {
    return Verdict::kPass;
  }
  // An empty end equals no End value, so a forgotten stream gets kResetStream.
  return end == End::kBothEnded ? Verdict::kStreamClosedError : Verdict::kResetStream;
}

}  // namespace corvexis::server
