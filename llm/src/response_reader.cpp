#include "response_reader.hpp"

#include <algorithm>

#include "corvexis/support/text.hpp"

namespace corvexis::llm::detail {
namespace {

// The longest head line and the most head bytes taken before the answer
// counts as broken.
constexpr std::size_t kMaxHeadLine = 100 * 1024;
constexpr std::size_t kMaxHeadBytes = 300 * 1024;
// Chunk sizes have at most this many hexadecimal digits.
constexpr int kMaxSizeDigits = 16;

constexpr std::string_view kProtocol = "HTTP/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The C locale's white space, which a status code may follow.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of a header line named `name` (which ends with its colon).
std::optional<std::string_view> value_of(std::string_view line, std::string_view name) {
  if (!text::starts_with_ignoring_ascii_case(line, name)) {
    return std::nullopt;
  }
  return trim_blanks(line.substr(name.size()));
}

}  // namespace

std::size_t ResponseReader::read(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    std::string_view rest = bytes.substr(used);
    if (stage_ == Stage::head) {
      used += read_head(rest);
      if (stage_ != Stage::head) {
        return used;  // the final head, or a broken one
      }
    } else if (stage_ != Stage::body) {
      return used;
    } else if (chunked_) {
      used += read_chunked(rest);
    } else if (length_) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
      body_.append(rest.data(), take);
      used += take;
      left_ -= take;
      if (left_ == 0) {
        stage_ = Stage::done;
      }
    } else {
      body_.append(rest);
      used += rest.size();
    }
  }
  return used;
}

void ResponseReader::read_end() {
  if (stage_ == Stage::head) {
    stage_ = Stage::failed_before_head;
  } else if (stage_ == Stage::body) {
    // Only a body without length or chunks ends with the connection.
    stage_ = chunked_ || length_ ? Stage::failed_in_body : Stage::done;
  }
}

void ResponseReader::fail() {
  stage_ = stage_ == Stage::head ? Stage::failed_before_head : Stage::failed_in_body;
}

// Head lines end with LF; a CR before it is not part of the line.
std::size_t ResponseReader::read_head(std::string_view bytes) {
  const std::size_t end = bytes.find('\n');
  const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
  head_bytes_ += taken;
  if (line_.size() + taken > kMaxHeadLine || head_bytes_ > kMaxHeadBytes) {
    fail();
    return taken;
  }
  std::string_view part = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
  // An answer that does not begin like one fails as soon as that shows.
  if (first_line_ && line_.size() < kProtocol.size()) {
    const std::size_t have = std::min(kProtocol.size(), line_.size() + part.size());
    const std::string begin = (line_ + std::string(part)).substr(0, have);
    if (kProtocol.substr(0, have) != begin) {
      fail();
      return taken;
    }
  }
  if (end == std::string_view::npos) {
    line_.append(part);
    return taken;
  }
  std::string_view line = part;
  if (!line_.empty()) {
    line_.append(part);
    line = line_;
  }
  bool ok = true;
  if (first_line_) {
    ok = status_line(line);
    first_line_ = false;
  } else if (line.empty() || line.front() == '\r') {
    end_head();
  } else {
    ok = header_line(line);
  }
  line_.clear();
  if (!ok) {
    fail();
  }
  return taken;
}

// "HTTP/1.1 404 Not Found": versions 1.0, 1.1 and 2.0, then a code of three
// digits from 100 (blanks may come before it). The phrase is what follows the
// code and one space, when the code directly follows the first space.
bool ResponseReader::status_line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  if (!line.starts_with(kProtocol) || line.size() < kProtocol.size() + 4) {
    return false;
  }
  std::string_view version = line.substr(kProtocol.size(), 4);
  if (!is_digit(version[0]) || version[1] != '.' || !is_digit(version[2]) || version[3] != ' ') {
    return false;
  }
  const int number = (version[0] - '0') * 10 + (version[2] - '0');
  if (number != 10 && number != 11 && number != 20) {
    return false;
  }
  std::string_view rest = line.substr(kProtocol.size() + 4);
  while (!rest.empty() && is_space(rest.front())) {
    rest.remove_prefix(1);
  }
  int code = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && is_digit(rest[digits])) {
    code = code * 10 + (rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || code < 100 || (digits < rest.size() && is_digit(rest[digits]))) {
    return false;
  }
  status_ = code;
  reason_.reset();
  location_.clear();
  chunked_ = false;
  length_.reset();
  no_body_ = code == 204 || code == 304;
  std::string_view after = line.substr(line.find(' ') + 1);
  if (after.size() > 4 && is_digit(after[0]) && is_digit(after[1]) && is_digit(after[2]) &&
      after[3] == ' ') {
    reason_ = std::string(after.substr(4));
  }
  return true;
}

// The fields that shape the answer; the others are skipped. False for a
// length that is no number.
bool ResponseReader::header_line(std::string_view line) {
  if (auto value = value_of(line, "content-length:"); value && !no_body_) {
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
    }
    if (digits.empty() || !is_digit(digits.front())) {
      return false;
    }
    std::uint64_t length = 0;
    for (char c : digits) {
      if (!is_digit(c)) {
        break;
      }
      if (length > (UINT64_MAX >> 1) / 10) {
        // Too long to count: the body ends with the connection.
        length_.reset();
        return true;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    length_ = length;
  } else if (auto codings = value_of(line, "transfer-encoding:")) {
    std::string_view list = *codings;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      if (text::equals_ignoring_ascii_case(trim_blanks(list.substr(0, comma)), "chunked")) {
        chunked_ = true;
      }
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  } else if (auto location = value_of(line, "location:");
             location && status_ >= 300 && status_ < 400 && location_.empty()) {
    location_ = std::string(*location);
  }
  return true;
}

// The blank line after a head: an interim answer's ends nothing; the final
// one's tells how its body ends.
void ResponseReader::end_head() {
  first_line_ = true;
  if (status_ < 200) {
    return;
  }
  stage_ = Stage::body;
  if (no_body_) {
    stage_ = Stage::done;
  } else if (chunked_) {
    chunk_ = Chunk::size;
    size_digits_ = 0;
    left_ = 0;
  } else if (length_) {
    left_ = *length_;
    if (left_ == 0) {
      stage_ = Stage::done;
    }
  }
}

// "5;name=value\r\nhello\r\n0\r\ntrailer: x\r\n\r\n": sizes in hexadecimal,
// anything after the digits up to the line's end skipped.
std::size_t ResponseReader::read_chunked(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && stage_ == Stage::body) {
    const char c = bytes[at];
    switch (chunk_) {
      case Chunk::size:
        if (const int digit = hex_value(c); digit >= 0) {
          if (++size_digits_ > kMaxSizeDigits || left_ > (UINT64_MAX >> 4)) {
            fail();
            return at;
          }
          left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
          ++at;
        } else if (size_digits_ == 0) {
          fail();
          return at;
        } else {
          chunk_ = Chunk::extension;
        }
        break;
      case Chunk::extension:
        ++at;
        if (c == '\n') {
          chunk_ = left_ == 0 ? Chunk::trailer : Chunk::data;
          trailer_empty_ = true;
        }
        break;
      case Chunk::data: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
        body_.append(bytes.data() + at, take);
        at += take;
        left_ -= take;
        if (left_ == 0) {
          chunk_ = Chunk::data_end;
        }
        break;
      }
      case Chunk::data_end:
        if (c == '\n') {
          chunk_ = Chunk::size;
          size_digits_ = 0;
        } else if (c != '\r') {
          fail();
          return at;
        }
        ++at;
        break;
      case Chunk::trailer:
        ++at;
        if (c == '\n') {
          if (trailer_empty_) {
            stage_ = Stage::done;
          }
          trailer_empty_ = true;
        } else if (c != '\r') {
          trailer_empty_ = false;
        }
        break;
    }
  }
  return at;
}

}  // namespace corvexis::llm::detail
