#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvexis::config {

// The length of the UTF-8 sequence that `lead` begins, read from the lead
// byte alone (a continuation byte counts as one).
std::size_t lead_sequence_length(char lead);

// Turns the TOML reader's positions into byte offsets of one text: a 1-based
// line (lines end at "\n") and a 1-based column counted in code points from
// the start of that line (a byte-order mark at the start is not counted).
// Columns past the end of the text give offsets past its end. Built once per
// text in one pass; a lookup costs a binary search at most and then a walk
// of fewer than kMarkSpacing code points, so converting every node of a
// document stays linear in its size, however many lines or long lines it has.
class LineIndex {
 public:
  // On long lines, the offset of every kMarkSpacing-th code point is kept.
  static constexpr std::size_t kMarkSpacing = 64;

  // `text` must outlive the index.
  explicit LineIndex(std::string_view text);

  std::size_t offset_of(std::size_t line, std::size_t column) const;

 private:
  // A line of at least kMarkSpacing bytes and where its marks are.
  struct LongLine {
    std::size_t line = 0;
    std::size_t first_mark = 0;
    std::size_t marks = 0;
  };

  std::string_view text_;
  // The offset where each line begins, the first line's after a byte-order mark.
  std::vector<std::size_t> starts_;
  // Long lines in ascending order of their numbers.
  std::vector<LongLine> long_lines_;
  // For each long line, the offsets reached after kMarkSpacing, 2 kMarkSpacing,
  // ... code points from its start, while they are within the line.
  std::vector<std::size_t> marks_;
};

}  // namespace corvexis::config
