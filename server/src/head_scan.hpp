#pragma once

#include <cstddef>
#include <string_view>

namespace corvexis::server {

inline constexpr std::size_t kMaxTargetBytes = 65'534;
inline constexpr std::size_t kMaxHeadBytes = 417'792;
inline constexpr std::size_t kMaxHeaderFields = 100;

// Watches an HTTP/1 request head as its bytes arrive and applies the head
// limits before the head is parsed: a target over kMaxTargetBytes gives 414,
// more than kMaxHeaderFields fields or a head over kMaxHeadBytes gives 431,
// and a field line that begins with white space (obs-fold) gives 400 as soon
// as it is seen.
// Empty lines (CRLF or LF) before the request line are skipped; they count
// towards the head's size, so what is skipped stays bounded.
// Each call looks only at the bytes it has not seen yet.
class HeadScanner {
 public:
  struct Verdict {
    enum class State { kNeedMore, kComplete, kRejected };
    State state = State::kNeedMore;
    // The status of a rejection.
    unsigned status = 0;
    // Where the request line of a complete head begins: the bytes before it
    // are empty lines.
    std::size_t head_start = 0;
    // Where a complete head ends, its closing empty line included.
    std::size_t head_bytes = 0;
  };

  // `data` holds every byte received since the head began.
  Verdict scan(std::string_view data);

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t target_start_ = 0;
  std::size_t target_end_ = 0;
  std::size_t fields_ = 0;
  std::size_t head_start_ = 0;
  bool request_line_started_ = false;
  bool request_line_done_ = false;
};

}  // namespace corvexis::server
