#include "line_index.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvexis::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::size_t lead_sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) {
    return 4;
  }
  if (byte >= 0xE0) {
    return 3;
  }
  if (byte >= 0xC0) {
    return 2;
  }
  return 1;
}

LineIndex::LineIndex(std::string_view text) : text_(text) {
  starts_.push_back(text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  for (const char *at = text.data(), *end = text.data() + text.size();;) {
    const auto* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (newline == nullptr) {
      break;
    }
    at = newline + 1;
    starts_.push_back(static_cast<std::size_t>(at - text.data()));
  }
  for (std::size_t line = 0; line < starts_.size(); ++line) {
    const std::size_t begin = starts_[line];
    const std::size_t end = line + 1 < starts_.size() ? starts_[line + 1] - 1 : text.size();
    if (end < begin || end - begin < kMarkSpacing) {
      continue;
    }
    // The same walk as a lookup's, from the line's start; a sequence may
    // reach past the line break (only in text that is not UTF-8), and the
    // walk there is the lookup's too.
    LongLine long_line{line + 1, marks_.size(), 0};
    std::size_t at = begin;
    for (std::size_t steps = 1; at < end; ++steps) {
      at = std::min(at + lead_sequence_length(text[at]), text.size());
      if (steps % kMarkSpacing == 0) {
        marks_.push_back(at);
      }
    }
    long_line.marks = marks_.size() - long_line.first_mark;
    if (long_line.marks > 0) {
      long_lines_.push_back(long_line);
    }
  }
}

std::size_t LineIndex::offset_of(std::size_t line, std::size_t column) const {
  // Line 0 is read as the first; a line after the last begins at the end.
  const std::size_t number = std::max<std::size_t>(line, 1);
  std::size_t at = number <= starts_.size() ? starts_[number - 1] : text_.size();
  std::size_t remaining = column > 1 ? column - 1 : 0;
  if (remaining >= kMarkSpacing) {
    const auto found = std::lower_bound(
        long_lines_.begin(), long_lines_.end(), number,
        [](const LongLine& long_line, std::size_t wanted) { return long_line.line < wanted; });
    if (found != long_lines_.end() && found->line == number) {
      const std::size_t marks = std::min(remaining / kMarkSpacing, found->marks);
      at = marks_[found->first_mark + marks - 1];
      remaining -= marks * kMarkSpacing;
    }
  }
  // Eight ASCII bytes at a time, then one sequence at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  while (remaining >= 8 && text_.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text_.data() + at, sizeof word);
    if ((word & kHighBits) != 0) {
      break;
    }
    at += 8;
    remaining -= 8;
  }
  while (remaining > 0 && at < text_.size()) {
    at = std::min(at + lead_sequence_length(text_[at]), text_.size());
    --remaining;
  }
  return at + remaining;
}

}  // namespace corvexis::config
