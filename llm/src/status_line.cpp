#include "status_line.hpp"

#include <climits>
#include <cstddef>

namespace corvexis::llm::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The C locale's white space, which a scanned number may follow.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The scanning of sscanf, for the few conversions that curl uses: white
// space in the format skips any amount, "%Nd" takes a sign and digits
// within N characters after white space, "%c" takes any one character. A
// conversion that finds the input at its end notes that (sscanf then
// returns EOF when nothing was converted yet).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool ended() const { return ended_; }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) {
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    if (at_ >= text_.size()) {
      ended_ = true;
    }
    if (text_.substr(at_).starts_with(word)) {
      at_ += word.size();
      return true;
    }
    return false;
  }

  bool one_of(std::string_view set) {
    if (at_ < text_.size() && set.find(text_[at_]) != std::string_view::npos) {
      ++at_;
      return true;
    }
    ended_ = ended_ || at_ >= text_.size();
    return false;
  }

  // "%Nd" (N = width): the value stored in an int, as glibc stores it (a
  // long held at its limits, then narrowed).
  std::optional<int> integer(std::size_t width) {
    skip_space();
    if (at_ >= text_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    std::size_t taken = 0;
    bool negative = false;
    if (text_[at_] == '+' || text_[at_] == '-') {
      negative = text_[at_] == '-';
      ++at_;
      ++taken;
    }
    long value = 0;
    std::size_t digits = 0;
    while (taken < width && at_ < text_.size() && is_digit(text_[at_])) {
      const int digit = text_[at_] - '0';
      value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
      ++at_;
      ++taken;
      ++digits;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    if (negative) {
      value = value == LONG_MAX ? LONG_MIN : -value;
    }
    return static_cast<int>(static_cast<unsigned long>(value));
  }

  std::optional<char> character() {
    if (at_ >= text_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    return text_[at_++];
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

}  // namespace

std::optional<StatusLine> read_status_line(std::string_view line) {
  // curl scans the line together with its line end.
  const std::string text = std::string(line) + '\n';
  int matched = 0;  // what sscanf returns
  int major = 0;
  int minor = 0;
  int code = 0;
  char separator = 0;
  char digit4 = 0;
  {
    Scanner scan(text);
    scan.skip_space();
    if (scan.literal("HTTP/")) {
      if (auto value = scan.integer(1)) {
        major = *value;
        matched = 1;
        if (scan.literal(".")) {
          if (auto second = scan.integer(1)) {
            minor = *second;
            matched = 2;
            if (auto c = scan.character()) {
              separator = *c;
              matched = 3;
              if (auto number = scan.integer(3)) {
                code = *number;
                matched = 4;
                if (auto after = scan.character()) {
                  digit4 = *after;
                  matched = 5;
                }
              }
            }
          }
        }
      }
    }
    if (matched == 0 && scan.ended()) {
      matched = -1;
    }
  }
  int version = 0;
  bool major_only = false;
  if (matched == 1 && major >= 2) {
    Scanner scan(text);
    scan.skip_space();
    if (scan.literal("HTTP/") && scan.one_of("23")) {
      scan.skip_space();
      if (auto number = scan.integer(SIZE_MAX)) {
        code = *number;
        matched = 4;
        separator = ' ';
        major_only = true;
      }
    }
  }
  if (!major_only && (is_digit(digit4) || (matched >= 4 && code < 100))) {
    return std::nullopt;
  }
  if (matched >= 4 && separator == ' ') {
    version = major_only ? 10 * major : 10 * major + minor;
    if (version != 10 && version != 11 && version != 20) {
      return std::nullopt;
    }
  } else if (matched == 0) {
    code = 200;
    version = 10;
  } else {
    return std::nullopt;
  }
  return StatusLine{code, version};
}

std::optional<std::string> status_phrase(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view after = line.substr(space + 1);
  if (after.size() > 4 && is_digit(after[0]) && is_digit(after[1]) && is_digit(after[2]) &&
      after[3] == ' ') {
    return std::string(after.substr(4));
  }
  return std::nullopt;
}

}  // namespace corvexis::llm::detail
