/*
 * Cuts the raw bytes received on one connection into separate HTTP/1.1 answers. split_answers
 * finds each blank line, has the head before it parsed, then takes as many body bytes as
 * content-length announces. It repeats on what follows, and bytes that don't form a whole head end
 * up in `rest`.
 */
#include "corvexis/testing/http_answers.hpp"

namespace corvexis::testing {

std::map<std::string, std::string> HttpAnswer::header_map() const {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : headers) {
    // A repeated name keeps its last value here, while header() returns the first.
    map[name] = value;
  }
  return map;
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names are compared byte for byte, so the case must match what was received.
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

HttpAnswer parse_answer_head(std::string_view head) {
  HttpAnswer answer;
  const std::size_t line_end = head.find("\r\n");
  answer.status_line = std::string(head.substr(0, line_end));
  if (const std::size_t space = answer.status_line.find(' '); space != std::string::npos) {
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404.
    answer.status = static_cast<unsigned>(std::stoul(answer.status_line.substr(space + 1, 3)));
  }
  if (line_end == std::string_view::npos) {
    return answer;
  }
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    std::size_t next = head.find("\r\n", at);
    // The last header has no line break of its own, since split_answers cuts the head before the
    // blank line.
    if (next == std::string_view::npos) {
      next = head.size();
    }
    const std::string_view line = head.substr(at, next - at);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    at = next + 2;
  }
  return answer;
}

SplitAnswers split_answers(std::string_view bytes,
                           const std::function<bool(std::size_t)>& to_head) {
  SplitAnswers split;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) {
      split.rest = std::string(bytes);
      break;
    }
    HttpAnswer answer = parse_answer_head(bytes.substr(0, head_end));
    bytes.remove_prefix(head_end + 4);
    std::size_t length = 0;
    // The callback gets the answer's index, counted from 0. An answer to HEAD may announce a
    // length, but no body follows it.
    if (const auto announced = answer.header("content-length");
        announced && !to_head(split.answers.size())) {
      length = std::stoul(*announced);
    }
    if (length > bytes.size()) {
      split.body_cut = true;
      length = bytes.size();
    }
    answer.body = std::string(bytes.substr(0, length));
    bytes.remove_prefix(length);
    split.answers.push_back(std::move(answer));
  }
  return split;
}

}  // namespace corvexis::testing
