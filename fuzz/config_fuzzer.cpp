// Reads arbitrary bytes as a settings file, and checks that a fault's report
// has its fixed shape, echoes the right line of the text, keeps its carets
// under that line and is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/config/config.hpp"
#include "corvexis/support/text.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return lines;
    }
    text.remove_prefix(end + 1);
  }
}

// Reads a decimal number at the front of `text` and removes it.
std::size_t take_number(std::string_view& text) {
  std::size_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::size_t>(text[digits] - '0');
    ++digits;
  }
  check(digits > 0 && digits < 20);
  text.remove_prefix(digits);
  return value;
}

void check_report(std::string_view source, std::string_view report) {
  check(report.ends_with('\n'));
  const auto lines = split_lines(report.substr(0, report.size() - 1));
  // Heading, gutter, echoed line, carets, then a message of one line or more.
  check(lines.size() >= 5);

  std::string_view heading = lines[0];
  check(heading.starts_with("TOML parse error at line "));
  heading.remove_prefix(25);
  const std::string_view number_text = heading.substr(0, heading.find(','));
  const std::size_t line = take_number(heading);
  check(heading.starts_with(", column "));
  heading.remove_prefix(9);
  const std::size_t column = take_number(heading);
  check(heading.empty() && line >= 1 && column >= 1);

  const std::string gutter(number_text.size() + 1, ' ');
  check(lines[1] == gutter + "|");

  // The echoed line is line L of the settings text, or that line with (a
  // part of) the API token's value masked.
  const auto source_lines = split_lines(source);
  check(line <= source_lines.size());
  const std::string prefix = std::string(number_text) + " | ";
  check(lines[2].starts_with(prefix));
  const std::string_view echoed = lines[2].substr(prefix.size());
  const bool masked = echoed != source_lines[line - 1];
  if (masked) {
    check(echoed.find("***") != std::string_view::npos);
  }

  // K spaces (on a masked line, as many as put the carets under the same
  // text), then at least one caret, and nothing else.
  std::string_view carets = lines[3];
  check(carets.starts_with(gutter + "|"));
  carets.remove_prefix(gutter.size() + 1);
  const std::size_t shown_column = masked ? carets.find('^') : column;
  check(shown_column != std::string_view::npos && shown_column >= 1);
  check(carets.size() > shown_column &&
        carets.substr(0, shown_column) == std::string(shown_column, ' '));
  carets.remove_prefix(shown_column);
  check(carets.find_first_not_of('^') == std::string_view::npos);

  // The carets stay under the echoed line. Columns fall back to bytes on
  // multi-byte characters, so the line's width is counted in bytes. A fault
  // at the line's end gets one caret just after its text (where its line feed
  // is); a fault at the end of the text is placed on the text's last byte and
  // moved on by the excess, so its caret may stand one column further.
  const std::size_t width = echoed.size();
  const bool last_line = line == source_lines.size() ||
                         (line + 1 == source_lines.size() && source_lines.back().empty());
  const std::size_t at = shown_column - 1;
  if (at < width) {
    check(at + carets.size() <= width);
  } else {
    check(carets.size() == 1);
    check(at <= width + (last_line ? 1 : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = corvexis::config::parse_config(text);
  if (config) {
    // The port is an integer in range, and the address is built from it.
    check(config->server.api.bind_addr().ends_with(":" + std::to_string(config->server.api.port)));
    return 0;
  }
  const std::string& report = config.error().message;
  check(corvexis::text::is_valid_utf8(report));
  if (!corvexis::text::is_valid_utf8(text)) {
    check(report == "stream did not contain valid UTF-8");
    return 0;
  }
  check_report(text, report);
  return 0;
}
