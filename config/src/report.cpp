#include "report.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "corvexis/support/text.hpp"

namespace corvexis::config {
namespace {

constexpr std::string_view kMask = "***";

struct Place {
  std::size_t line = 0;    // 0-based
  std::size_t column = 0;  // 0-based
  // Whether the column counts bytes rather than characters.
  bool in_bytes = false;
};

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Lines are split at "\n" only. The column counts characters, but bytes when
// the character at the position is longer than one byte. A position at or past
// the end sits on the last byte, and the column grows by the excess.
Place place_of(std::string_view text, std::size_t offset) {
  if (text.empty()) {
    return {0, offset};
  }
  const std::size_t index = std::min(offset, text.size() - 1);
  const std::size_t excess = offset - index;

  const std::size_t newline = text.rfind('\n', index == 0 ? 0 : index - 1);
  const std::size_t line_start =
      (index == 0 || newline == std::string_view::npos) ? 0 : newline + 1;
  const auto line = static_cast<std::size_t>(
      std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));

  // Up to and including the byte at the position: whole characters, or bytes
  // when that byte does not end a character.
  const std::string_view upto = text.substr(line_start, index - line_start + 1);
  if (text::is_valid_utf8(upto)) {
    return {line, characters(upto) - 1 + excess, false};
  }
  return {line, index - line_start + excess, true};
}

std::string_view nth_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < line; ++i) {
    start = text.find('\n', start) + 1;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string render_parse_report(std::string_view text, const Fault& fault,
                                std::optional<Span> hidden) {
  const Place place = place_of(text, fault.span.begin);
  const std::string line_number = std::to_string(place.line + 1);
  const std::string gutter(line_number.size() + 1, ' ');
  const std::string_view line = nth_line(text, place.line);
  std::string_view content = line;
  std::size_t column = place.column;
  // As many carets as the span has bytes, capped at the rest of the line, at
  // least one.
  std::size_t span_bytes =
      fault.span.end > fault.span.begin ? fault.span.end - fault.span.begin : 0;

  // What the line shows of the hidden stretch is masked; a fault after it
  // keeps its carets under its own text.
  std::string masked;
  const auto line_begin = static_cast<std::size_t>(line.data() - text.data());
  const std::size_t line_end = line_begin + line.size();
  if (hidden && hidden->begin < line_end && hidden->end > line_begin) {
    const std::size_t from = std::max(hidden->begin, line_begin);
    const std::size_t to = std::min(hidden->end, line_end);
    masked = std::string(line.substr(0, from - line_begin)) + std::string(kMask) +
             std::string(line.substr(to - line_begin));
    content = masked;
    const auto width = [&](std::size_t begin, std::size_t end) {
      const std::string_view part = text.substr(begin, end - begin);
      return place.in_bytes ? part.size() : characters(part);
    };
    if (fault.span.begin >= to) {
      column = column - width(from, to) + kMask.size();
    } else if (fault.span.begin > from) {
      column -= width(from, fault.span.begin);
    }
    // Carets over the hidden stretch cover the mask instead.
    const std::size_t overlap_begin = std::max(from, fault.span.begin);
    const std::size_t overlap_end = std::min(to, fault.span.end);
    if (overlap_begin < overlap_end) {
      span_bytes = span_bytes - (overlap_end - overlap_begin) + kMask.size();
    }
  }

  const std::size_t rest = content.size() > column ? content.size() - column : 0;
  const std::size_t carets = std::max<std::size_t>(1, std::min(span_bytes, rest));

  std::string out = "TOML parse error at line " + line_number + ", column " +
                    std::to_string(place.column + 1) + "\n";
  out += gutter + "|\n";
  out += line_number + " | ";
  out += content;
  out += "\n";
  out += gutter + "|" + std::string(column + 1, ' ') + std::string(carets, '^') + "\n";
  out += fault.message;
  out += "\n";
  return out;
}

}  // namespace corvexis::config
