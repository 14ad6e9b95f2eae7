#include "head_scan.hpp"

#include <cstring>

namespace corvexis::server {
namespace {

using Verdict = HeadScanner::Verdict;

Verdict reject(unsigned status) { return Verdict{Verdict::State::kRejected, status, 0, 0}; }

}  // namespace

HeadScanner::Verdict HeadScanner::scan(std::string_view data) {
  while (scanned_ < data.size()) {
    if (!request_line_started_) {
      // Empty lines before the request line.
      const char c = data[scanned_];
      if (c == '\n') {
        head_start_ = ++scanned_;
      } else if (c != '\r') {
        request_line_started_ = true;
      } else if (scanned_ + 1 == data.size()) {
        // A CR whose next byte has not arrived yet.
        break;
      } else if (data[scanned_ + 1] == '\n') {
        scanned_ += 2;
        head_start_ = scanned_;
      } else {
        request_line_started_ = true;
      }
      continue;
    }
    if (!request_line_done_) {
      // The request line: note where the target begins and ends.
      for (; scanned_ < data.size(); ++scanned_) {
        const char c = data[scanned_];
        if (c == '\n') {
          request_line_done_ = true;
          if (target_start_ != 0 && target_end_ == 0) {
            target_end_ = scanned_ > 0 && data[scanned_ - 1] == '\r' ? scanned_ - 1 : scanned_;
          }
          ++scanned_;
          line_start_ = scanned_;
          break;
        }
        if (c == ' ') {
          if (target_start_ == 0) {
            target_start_ = scanned_ + 1;
          } else if (target_end_ == 0) {
            target_end_ = scanned_;
          }
        }
      }
      const std::size_t end = target_end_ != 0 ? target_end_ : scanned_;
      if (target_start_ != 0 && end > target_start_ && end - target_start_ > kMaxTargetBytes) {
        return reject(414);
      }
      continue;
    }
    const auto* newline = static_cast<const char*>(
        std::memchr(data.data() + scanned_, '\n', data.size() - scanned_));
    if (newline == nullptr) {
      scanned_ = data.size();
      break;
    }
    const std::size_t end = static_cast<std::size_t>(newline - data.data());
    std::string_view line = data.substr(line_start_, end - line_start_);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    scanned_ = end + 1;
    line_start_ = scanned_;
    if (line.empty()) {
      if (scanned_ > kMaxHeadBytes) {
        return reject(431);
      }
      return Verdict{Verdict::State::kComplete, 0, head_start_, scanned_};
    }
    // A line that begins with white space would continue the field before it
    // (obs-fold), or stand between the request line and the first field. A
    // proxy in front may read either differently: refused.
    if (line.front() == ' ' || line.front() == '\t') {
      return reject(400);
    }
    if (++fields_ > kMaxHeaderFields) {
      return reject(431);
    }
  }
  if (data.size() > kMaxHeadBytes) {
    return reject(431);
  }
  return Verdict{};
}

}  // namespace corvexis::server
