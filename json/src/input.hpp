#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// The text being read, as every part of the reader sees it: a cursor over its
// bytes, the tokens read a byte at a time, and the first syntax fault.
namespace corvexis::json::detail {

// Why a text is not JSON; the reader words each one.
enum class Syntax {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicode,
  kControlCharacter,
  kKeyMustBeString,
  kLoneLeadingSurrogate,
  kUnexpectedEndOfHexEscape,
  kTrailingComma,
  kTrailingCharacters,
};

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

struct Input {
  const unsigned char* p;
  const unsigned char* end;
  // The first syntax fault, and the first byte not read when it was found.
  Syntax fault = Syntax::kEofValue;
  const unsigned char* fault_end = nullptr;

  // A fault whose position is the last byte read when `at` is the first byte
  // not read. Always false, for the caller to return.
  bool fail_at(Syntax code, const unsigned char* at) {
    fault = code;
    fault_end = at;
    return false;
  }
  // A fault at the byte about to be read (or at the end of the text).
  bool fail_peek(Syntax code) { return fail_at(code, std::min(p + 1, end)); }

  // Skips whitespace; the next byte, or -1 at the end.
  int peek_ws() {
    while (p < end) {
      const unsigned char c = *p;
      if (!is_ws(c)) {
        return c;
      }
      ++p;
    }
    return -1;
  }

  // The rest of `null`, `true` or `false` after its first byte.
  bool read_ident(std::string_view rest) {
    for (char expected : rest) {
      if (p == end) {
        return fail_at(Syntax::kEofValue, p);
      }
      if (*p++ != static_cast<unsigned char>(expected)) {
        return fail_at(Syntax::kExpectedIdent, p);
      }
    }
    return true;
  }
};

}  // namespace corvexis::json::detail
