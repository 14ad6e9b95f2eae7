#pragma once

// The status line of an HTTP answer, read as curl reads it, so that both
// exchanges take the same lines for the same answers.

#include <optional>
#include <string>
#include <string_view>

namespace corvexis::llm::detail {

struct StatusLine {
  int code;
  int version;  // 10, 11 or 20
};

// `line` is the first line of a head without its LF (a CR may end it), which
// begins with "HTTP/" in any case. None when curl fails the answer at this
// line. curl scans the line with " HTTP/%1d.%1d%c%3d%c" (and
// " HTTP/%1[23] %d" for a version without a minor), and takes a line that
// matches nothing of that as "200", HTTP/1.0.
std::optional<StatusLine> read_status_line(std::string_view line);

// The phrase of a status line without its line end: what follows the code
// and one space, when the code of three digits directly follows the first
// space; none when the line ends after the code.
std::optional<std::string> status_phrase(std::string_view line);

}  // namespace corvexis::llm::detail
