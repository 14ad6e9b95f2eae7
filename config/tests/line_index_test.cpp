/*
 * Checks how LineIndex turns a line and a column, counted in code points, into a byte offset. One
 * test compares hand-worked offsets with both the index and a plain walk over the text, which
 * establishes the walk as a reference. The other then compares index and walk at a whole grid of
 * positions, on texts sized around the spacing of the index's marks. Lines and columns count from
 * 1, with 0 read as 1, and columns past the end of the text add one byte each.
 */
#include "line_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvexis::config {
namespace {

// Taken from the class, so that the generated texts still straddle the marks if the spacing
// changes.
constexpr std::size_t kSpacing = LineIndex::kMarkSpacing;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// The position read the plain way: count the lines from the start of the
// text, then walk the code points of the line.
std::size_t walk_from_the_start(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t at = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) {
      at = text.size();
      break;
    }
    at = newline + 1;
  }
  // The three bytes of the mark have no column, so column 1 of the first line is offset 3. Later
  // lines need no correction, as their start is found by searching.
  if (line <= 1 && text.starts_with("\xEF\xBB\xBF")) {
    at = 3;
  }
  std::size_t remaining = column > 1 ? column - 1 : 0;
  while (remaining > 0 && at < text.size()) {
    // The lead byte alone sets the step, so malformed text can carry the walk over a line break.
    // The min keeps a cut-off sequence from stepping beyond the text.
    at = std::min(at + lead_sequence_length(text[at]), text.size());
    --remaining;
  }
  // Columns left over at the end of the text count as one byte each: "[a", column 5 gives 2 + 2 =
  // 4.
  return at + remaining;
}

TEST(LineIndex, CountsCodePointsFromTheLineStart) {
  const std::string long_ascii = repeat("x", 1000) + "\n";
  const std::string long_accents = "k\n" + repeat("\xC3\xA9", 300) + "\n";
  // A four-byte lead just before a line break (not UTF-8) carries the walk
  // past the break, in the index as in a plain walk.
  const std::string hidden_break = repeat("a", 100) + "\xF0\nbcd";
  struct Case {
    // The views point at literals or at the strings above, which outlive the table.
    std::string_view name, text;
    std::size_t line, column, want;
  };
  const Case cases[] = {
      {"first character", "a = 1\n", 1, 1, 0},
      {"second line", "a = 1\nbc = 2\n", 2, 4, 9},
      {"multi-byte characters before", "\"\xC3\xA9\xE2\x82\xAC\" = x\n", 1, 6, 8},
      {"byte-order mark is not counted",
       "\xEF\xBB\xBF"
       "a = ?\n",
       1, 5, 7},
      {"byte-order mark, second line",
       "\xEF\xBB\xBF"
       "a\nb = ?\n",
       2, 5, 9},
      {"carriage return counts", "a\r\nb = ?\r\n", 2, 5, 7},
      {"third line of CRLF lines", "a = 1\r\nb = 2\r\nc = 3\r\n", 3, 5, 18},
      {"multi-byte text on an earlier line",
       "k = \"\xE6\x97\xA5\xE6\x9C\xAC\"\n"
       "x = 1\n",
       2, 5, 17},
      {"four-byte character", "\xF0\x9F\x99\x82 = 1\n", 1, 2, 4},
      {"the line break itself", "ab\ncd", 1, 3, 2},
      {"past the line break the walk goes on", "ab\ncd", 1, 5, 4},
      {"line 0 is read as the first", "ab\ncd", 0, 2, 1},
      {"past the end", "[a", 1, 3, 2},
      {"well past the end", "[a", 1, 5, 4},
      {"line after the last", "a\n", 2, 1, 2},
      {"well after the last line", "a\n", 5, 2, 3},
      {"empty text", "", 1, 1, 0},
      {"empty text, past its end", "", 1, 3, 2},
      {"far into a long line", long_ascii, 1, 700, 699},
      {"a long line's end", long_ascii, 1, 1001, 1000},
      {"the line after a long one", long_ascii, 2, 1, 1001},
      {"far into a long line of two-byte characters", long_accents, 2, 201, 402},
      {"a long line of two-byte characters, at its break", long_accents, 2, 301, 602},
      {"a lead byte that hides the line break", hidden_break, 1, 102, 104},
      {"the line after the hidden break", hidden_break, 2, 2, 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineIndex index(c.text);
    EXPECT_EQ(index.offset_of(c.line, c.column), c.want);
    EXPECT_EQ(walk_from_the_start(c.text, c.line, c.column), c.want);
  }
}

// Every position of each text, the marks of long lines included, reads as a
// plain walk from the start of the text reads it.
TEST(LineIndex, AgreesWithAWalkFromTheStartEverywhere) {
  struct Case {
    std::string_view name;
    // Owned, unlike in the test above, because these texts are built from temporaries.
    std::string text;
  };
  const Case cases[] = {
      {"short lines", "[a]\nb = 1\r\nc = \"\xC3\xA9\"\n\n# x\n"},
      {"byte-order mark and a long line", "\xEF\xBB\xBF" + repeat("k", 3 * kSpacing) + "\nx = 1"},
      {"lines around the mark spacing", repeat("a", kSpacing - 1) + "\n" + repeat("b", kSpacing) +
                                            "\n" + repeat("c", kSpacing + 1) + "\n" +
                                            repeat("d", 2 * kSpacing) + "\n"},
      {"mixed widths", repeat("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82", 2 * kSpacing) + "\r\n" +
                           repeat("\xE6\x97\xA5", kSpacing + 7) + "\n" + repeat("z", 10)},
      {"not UTF-8",
       repeat("\x80\xFF\xC3", kSpacing) + "\xE2\n\xF0" + repeat("q", kSpacing) + "\xF0\n\n\xC3"},
      {"ends in a line break", repeat("y", 5 * kSpacing) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineIndex index(c.text);
    const std::size_t lines =
        static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')) + 1;
    std::size_t mismatches = 0;
    for (std::size_t line = 0; line <= lines + 2; ++line) {
      // Even from offset 0 these columns run past the end of the text, by more than one mark
      // spacing.
      for (std::size_t column = 0; column <= c.text.size() + kSpacing + 2; ++column) {
        if (index.offset_of(line, column) != walk_from_the_start(c.text, line, column)) {
          ADD_FAILURE() << "line " << line << ", column " << column << ": "
                        << index.offset_of(line, column) << " instead of "
                        << walk_from_the_start(c.text, line, column);
          // Five mismatches end the whole test, later texts included, so that a broken index does
          // not flood the output.
          if (++mismatches == 5) {
            return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvexis::config
