#pragma once

// HTTP answers as a client sees them on the wire, for tests: a head read into
// its status and header lines, and what a server sent on an HTTP/1.1
// connection split into its answers.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexis::testing {

// One answer; header names exactly as sent.
struct HttpAnswer {
  std::string status_line;
  unsigned status = 0;  // the three digits after the protocol version
  std::vector<std::pair<std::string, std::string>> headers;  // values without leading spaces
  std::string body;

  // The headers by name (the last of a repeated name wins).
  std::map<std::string, std::string> header_map() const;
  // The value of the first header of exactly that name, if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Reads a head: the status line and the header lines, without the blank line
// that ends it ("HTTP/1.1 200 OK\r\nname: value"). The body stays empty.
HttpAnswer parse_answer_head(std::string_view head);

struct SplitAnswers {
  std::vector<HttpAnswer> answers;
  // From the first bytes on that do not begin a whole HTTP/1.1 head; empty
  // when every byte belonged to an answer.
  std::string rest;
  // The last answer's body is shorter than its content-length announced.
  bool body_cut = false;
};

// Splits what a server sent on one HTTP/1.1 connection into its answers, each
// body by its content-length (none without one). `to_head(i)` tells whether
// answer i (counted from 0) is to a HEAD request, whose body is not sent.
SplitAnswers split_answers(std::string_view bytes, const std::function<bool(std::size_t)>& to_head);

}  // namespace corvexis::testing
