#include "response_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "answer_bytes.hpp"
#include "corvexis/support/text.hpp"
#include "exchange_contract.hpp"
#include "status_line.hpp"

namespace corvexis::llm::detail {
namespace {

// The longest head line and the most head bytes taken before the answer
// counts as broken.
constexpr std::size_t kMaxHeadLine = 100 * 1024;
constexpr std::size_t kMaxHeadBytes = 300 * 1024;
// Chunk sizes have at most this many hexadecimal digits.
constexpr int kMaxSizeDigits = 16;
// Codings other than chunked that curl takes at most in one transfer's
// heads, counted over all their fields.
constexpr int kMaxCodings = 5;
// The longest trailer line curl holds (its buffer of 64 KiB, with the line
// end and a NUL).
constexpr std::size_t kMaxTrailerLine = 64 * 1024 - 3;

constexpr std::string_view kProtocol = "HTTP/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The C locale's white space, which a status code may follow.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (text::starts_with_ignoring_ascii_case(text.substr(at), word)) {
      return true;
    }
  }
  return false;
}

}  // namespace

TransferCodings transfer_codings(std::string_view value) {
  TransferCodings codings;
  std::size_t at = 0;
  do {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == ',')) {
      ++at;
    }
    const std::size_t name = at;
    std::size_t length = 0;
    for (; at < value.size() && value[at] != ','; ++at) {
      if (!is_space(value[at])) {
        length = at - name + 1;
      }
    }
    const std::string_view coding = value.substr(name, length);
    if (text::equals_ignoring_ascii_case(coding, "chunked")) {
      codings.chunked = true;
    } else if (!coding.empty()) {
      ++codings.named;
      codings.foreign = codings.foreign || (!text::equals_ignoring_ascii_case(coding, "identity") &&
                                            !text::equals_ignoring_ascii_case(coding, "none"));
    }
  } while (at < value.size());
  return codings;
}

std::string location_value(std::string_view line) {
  std::string_view value = line.substr(std::min(line.find(':') + 1, line.size()));
  while (!value.empty() && is_space(value.front())) {
    value.remove_prefix(1);
  }
  value = value.substr(0, value.find_first_of(std::string_view("\r\0", 2)));
  return std::string(trim_blanks(value));
}

std::size_t ResponseReader::read(std::string_view bytes) {
  // The head's lines are bounded, the body only by memory: an answer that
  // memory cannot hold is one that cannot be read.
  try {
    return read_some(bytes);
  } catch (const std::bad_alloc&) {
    fail();
    return bytes.size();
  }
}

std::size_t ResponseReader::read_some(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    std::string_view rest = bytes.substr(used);
    if (stage_ == Stage::kHead) {
      used += read_head(rest);
      if (stage_ != Stage::kHead) {
        return used;  // the final head, or a broken one
      }
    } else if (stage_ != Stage::kBody) {
      return used;
    } else if (chunked_) {
      used += read_chunked(rest);
    } else if (length_) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
      if (!keep(rest.substr(0, take))) {
        fail();
        return used;
      }
      used += take;
      left_ -= take;
      if (left_ == 0) {
        stage_ = Stage::kDone;
      }
    } else {
      if (!keep(rest)) {
        fail();
        return used;
      }
      used += rest.size();
    }
  }
  return used;
}

void ResponseReader::read_end() {
  if (stage_ == Stage::kHead) {
    stage_ = Stage::kFailedBeforeHead;
    closed_in_head_ = true;
  } else if (stage_ == Stage::kBody) {
    // Only a body without length or chunks ends with the connection.
    stage_ = chunked_ || length_ ? Stage::kFailedInBody : Stage::kDone;
  }
}

bool ResponseReader::keep(std::string_view bytes) {
  return !keeping_ || hold_answer_bytes(body_, bytes);
}

void ResponseReader::fail() {
  stage_ = stage_ == Stage::kHead ? Stage::kFailedBeforeHead : Stage::kFailedInBody;
}

// Head lines end with LF; a CR before it is not part of the line.
std::size_t ResponseReader::read_head(std::string_view bytes) {
  // A line after the first that begins with a NUL ends curl's reading of
  // the head: it drops what it holds of the answer and takes more only
  // from later reads, so an answer that arrived whole ends at the close.
  if (discarding_ || (line_.empty() && head_bytes_ > 0 && bytes.front() == '\0')) {
    discarding_ = true;
    return bytes.size();
  }
  const std::size_t end = bytes.find('\n');
  const std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
  head_bytes_ += taken;
  if (line_.size() + taken > kMaxHeadLine || head_bytes_ > kMaxHeadBytes) {
    fail();
    return taken;
  }
  std::string_view part = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
  // A head that does not begin like one (in any case) fails as soon as that
  // shows; a whole first line must hold the protocol's name at least.
  if (first_line_ && line_.size() < kProtocol.size()) {
    const std::size_t have = std::min(kProtocol.size(), line_.size() + part.size());
    const std::string begin = (line_ + std::string(part)).substr(0, have);
    if (!text::starts_with_ignoring_ascii_case(kProtocol, begin) ||
        (end != std::string_view::npos && line_.size() + end < kProtocol.size())) {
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
  // curl takes no head line with a NUL in it, but for the one that ends the
  // head (whatever follows its CR).
  const bool has_nul = line.find('\0') != std::string_view::npos;
  bool ok = true;
  if (first_line_) {
    ok = !has_nul && status_line(line);
    first_line_ = false;
  } else if (line.empty() || line.front() == '\r') {
    end_head();
  } else {
    ok = !has_nul && field_line(line) && header_line(line);
  }
  line_.clear();
  if (!ok) {
    fail();
  }
  return taken;
}

// The first line of a head, read as curl reads it (see read_status_line).
bool ResponseReader::status_line(std::string_view line) {
  const std::optional<StatusLine> read = read_status_line(line);
  if (!read) {
    return false;
  }
  while (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Transfer codings come from heads that may have a body only, so in
  // practice from the final one; their count is kept for the whole request.
  status_ = read->code;
  version_ = read->version;
  if (version_ == 10) {
    closes_ = true;  // unless a field says otherwise
    saw_http10_ = true;
  }
  reason_ = status_phrase(line);
  location_.clear();
  length_.reset();
  // curl takes no length for these (an interim answer has no body).
  no_body_ = is_bodyless_status(status_);
  return true;
}

// Whether curl takes `line` as a field (of a head or a trailer): it needs a
// colon before any CR, or else is the continuation of a field before it.
bool ResponseReader::field_line(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    return field_seen_;
  }
  if (line.substr(0, line.find('\r')).find(':') == std::string_view::npos) {
    return false;
  }
  field_seen_ = true;
  return true;
}

// The fields that shape the answer; the others are skipped. False for a
// length that is no number.
bool ResponseReader::header_line(std::string_view line) {
  if (text::starts_with_ignoring_ascii_case(line, "content-length:")) {
    if (no_body_) {
      return true;
    }
    // As curl reads it: blanks, then a number that may carry a plus sign,
    // whatever follows it; a minus or other white space first is no length.
    std::string_view digits = line.substr(15);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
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
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (length > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) {
        // Too long to count: the connection is to close after this answer,
        // and a length given before stands.
        closes_ = true;
        return true;
      }
      length = length * 10 + digit;
    }
    length_ = length;
  } else if (text::starts_with_ignoring_ascii_case(line, "transfer-encoding:")) {
    if (no_body_) {
      return true;
    }
    const TransferCodings codings = transfer_codings(line.substr(18));
    codings_named_ += codings.named;
    if (codings_named_ > kMaxCodings) {
      return false;
    }
    chunked_ = chunked_ || codings.chunked;
    foreign_coding_ = foreign_coding_ || codings.foreign;
    if (!chunked_) {
      // Without chunks only the close ends the body, whatever length is given.
      closes_ = true;
      ignore_length_ = true;
    }
  } else if (text::starts_with_ignoring_ascii_case(line, "connection:")) {
    // curl looks for the words anywhere in the value, up to a CR.
    std::string_view field = line.substr(11);
    field = field.substr(0, field.find('\r'));
    if (version_ == 10 && contains_ignoring_case(field, "keep-alive")) {
      closes_ = false;
    } else if (contains_ignoring_case(field, "close")) {
      closes_ = true;
    }
  } else if (is_followed_redirect(status_) && location_.empty() &&
             text::starts_with_ignoring_ascii_case(line, "location:")) {
    location_ = location_value(line);
  }
  return true;
}

// The blank line after a head: an interim answer's ends nothing; the final
// one's tells how its body ends.
void ResponseReader::end_head() {
  first_line_ = true;
  if (status_ == 101) {
    // A switch of protocols that was never asked for: what follows is no
    // answer to this request.
    stage_ = Stage::kFailedBeforeHead;
    return;
  }
  if (status_ >= 100 && status_ < 200) {
    return;
  }
  if (status_ < 100) {
    // A final answer below 100 (an HTTP/2 status line may give one) is
    // never taken for the answer: curl goes on to read its body as if
    // an answer were still to come.
    stage_ = Stage::kFailedBeforeHead;
    return;
  }
  stage_ = Stage::kBody;
  if (ignore_length_) {
    length_.reset();
  }
  if (no_body_) {
    stage_ = Stage::kDone;
  } else if (chunked_) {
    chunk_ = Chunk::kSize;
    size_digits_ = 0;
    left_ = 0;
  } else if (length_) {
    left_ = *length_;
    if (left_ == 0) {
      stage_ = Stage::kDone;
    }
  }
}

// "5;name=value\r\nhello\r\n0\r\ntrailer: x\r\n\r\n": sizes in hexadecimal,
// anything after the digits up to the line's end skipped.
std::size_t ResponseReader::read_chunked(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && stage_ == Stage::kBody) {
    const char c = bytes[at];
    switch (chunk_) {
      case Chunk::kSize:
        if (const int digit = text::hex_digit_value(c); digit >= 0) {
          // A size that curl cannot count (beyond a signed 64-bit number)
          // breaks the answer at once, before any of its data is held.
          if (++size_digits_ > kMaxSizeDigits ||
              left_ > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(digit)) /
                          16) {
            fail();
            return at;
          }
          left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
          ++at;
        } else if (size_digits_ == 0) {
          fail();
          return at;
        } else {
          chunk_ = Chunk::kExtension;
        }
        break;
      case Chunk::kExtension:
        ++at;
        if (c == '\n') {
          chunk_ = left_ == 0 ? Chunk::kTrailer : Chunk::kData;
        }
        break;
      case Chunk::kData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
        if (!keep(bytes.substr(at, take))) {
          fail();
          return at;
        }
        at += take;
        left_ -= take;
        if (left_ == 0) {
          chunk_ = Chunk::kDataEnd;
        }
        break;
      }
      case Chunk::kDataEnd:
        if (c == '\n') {
          chunk_ = Chunk::kSize;
          size_digits_ = 0;
        } else if (c != '\r') {
          fail();
          return at;
        }
        ++at;
        break;
      case Chunk::kTrailer:
        // A trailer line ends at a CR or an LF and is taken as a field;
        // the blank line after the trailers may begin with a CR.
        if (c == '\r' || c == '\n') {
          if (trailer_line_.empty()) {
            chunk_ = Chunk::kTrailersEnd;
            break;
          }
          if (trailer_line_.find('\0') != std::string::npos || !field_line(trailer_line_)) {
            fail();
            return at;
          }
          trailer_line_.clear();
          chunk_ = Chunk::kTrailerLineEnd;
          if (c == '\r') {
            ++at;
          }
        } else if (trailer_line_.size() >= kMaxTrailerLine) {
          fail();
          return at;
        } else {
          trailer_line_ += c;
          ++at;
        }
        break;
      case Chunk::kTrailerLineEnd:
        if (c != '\n') {
          fail();
          return at;
        }
        chunk_ = Chunk::kTrailersEnd;
        ++at;
        break;
      case Chunk::kTrailersEnd:
        if (c != '\r' && c != '\n') {
          chunk_ = Chunk::kTrailer;  // another trailer line
        } else {
          if (c == '\r') {
            ++at;
          }
          chunk_ = Chunk::kLastLineFeed;
        }
        break;
      case Chunk::kLastLineFeed:
        if (c != '\n') {
          fail();
          return at;
        }
        ++at;
        stage_ = Stage::kDone;
        break;
    }
  }
  return at;
}

}  // namespace corvexis::llm::detail
