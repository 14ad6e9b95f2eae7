#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "corvexis/support/text.hpp"
#include "input.hpp"

// Decoding the escapes of JSON strings.
namespace corvexis::json::detail {

// Writes code point `c` as UTF-8 at `out`; returns the bytes written.
inline int encode_utf8(char* out, std::uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Writes code point `c` (below 0x10000) as UTF-8 at `out` without branching
// on its length: four bytes are stored, of which the returned count belong to
// the character.
inline unsigned encode_utf8_bmp(char* out, std::uint32_t c) {
  const std::uint32_t tail = 0x80 | (c & 0x3F);
  const std::uint32_t middle = 0x80 | ((c >> 6) & 0x3F);
  const std::uint32_t two = (0xC0 | (c >> 6)) | tail << 8;
  const std::uint32_t three = (0xE0 | (c >> 12)) | middle << 8 | tail << 16;
  const std::uint32_t bytes = c < 0x80 ? c : c < 0x800 ? two : three;
  std::memcpy(out, &bytes, sizeof bytes);
  return 1 + static_cast<unsigned>(c >= 0x80) + static_cast<unsigned>(c >= 0x800);
}

// The four hexadecimal digits at `p` as a number, or -1 when one is not a
// digit.
inline int hex4_value(const unsigned char* p) {
  const int d0 = text::hex_digit_value(p[0]);
  const int d1 = text::hex_digit_value(p[1]);
  const int d2 = text::hex_digit_value(p[2]);
  const int d3 = text::hex_digit_value(p[3]);
  return (d0 | d1 | d2 | d3) < 0 ? -1 : d0 << 12 | d1 << 8 | d2 << 4 | d3;
}

// What each byte after a backslash stands for, or 0 (\u is decoded apart).
inline constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> decoded{};
  decoded['"'] = '"';
  decoded['\\'] = '\\';
  decoded['/'] = '/';
  decoded['b'] = '\b';
  decoded['f'] = '\f';
  decoded['n'] = '\n';
  decoded['r'] = '\r';
  decoded['t'] = '\t';
  return decoded;
}();

// Why a \u escape was refused.
enum class EscapeFault : unsigned char {
  kNone,
  kCutShort,       // the text ends inside it
  kNotHex,         // one of its four digits is not a hexadecimal digit
  kLoneSurrogate,  // a surrogate without its other half
  kNoLowEscape,    // a high surrogate not followed by "\u"
};

// A \u escape as decoded: its code point (a surrogate pair joined) and just
// past it; on a fault, just past the byte where the fault was found (the end
// of the text when it is cut short).
struct UnicodeEscape {
  std::uint32_t code;
  const unsigned char* end;
  EscapeFault fault;
};

// The first of the four bytes at `p` that is not a hexadecimal digit (one is).
inline const unsigned char* first_non_hex(const unsigned char* p) {
  while (text::hex_digit_value(*p) >= 0) {
    ++p;
  }
  return p;
}

// The \u escape whose digits start at `p` (just after "\u"), read no further
// than `end`. With `strict`, surrogates must pair (strings that are kept or
// used as keys); otherwise four hexadecimal digits are all it needs and a
// surrogate stands alone.
[[gnu::always_inline]] inline UnicodeEscape decode_unicode_escape(const unsigned char* p,
                                                                  const unsigned char* end,
                                                                  bool strict) {
  if (end - p < 4) {
    return {0, end, EscapeFault::kCutShort};
  }
  const int first = hex4_value(p);
  if (first < 0) {
    return {0, first_non_hex(p) + 1, EscapeFault::kNotHex};
  }
  const auto code = static_cast<std::uint32_t>(first);
  if (!strict || code < 0xD800 || code > 0xDFFF) {
    return {code, p + 4, EscapeFault::kNone};
  }
  if (code >= 0xDC00) {
    return {0, p + 4, EscapeFault::kLoneSurrogate};
  }
  // A high surrogate: the \u escape of a low one must follow.
  const unsigned char* q = p + 4;
  for (char expected : {'\\', 'u'}) {
    if (q == end) {
      return {0, end, EscapeFault::kCutShort};
    }
    if (*q++ != static_cast<unsigned char>(expected)) {
      return {0, q, EscapeFault::kNoLowEscape};
    }
  }
  if (end - q < 4) {
    return {0, end, EscapeFault::kCutShort};
  }
  const int low = hex4_value(q);
  if (low < 0) {
    return {0, first_non_hex(q) + 1, EscapeFault::kNotHex};
  }
  if (low < 0xDC00 || low > 0xDFFF) {
    return {0, q + 4, EscapeFault::kLoneSurrogate};
  }
  return {0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00), q + 4,
          EscapeFault::kNone};
}

// Records the fault of an escape that decode_unicode_escape refused in `in`,
// as the reader words it. Always false, for the caller to return.
bool fail_unicode_escape(Input& in, const UnicodeEscape& escape);

}  // namespace corvexis::json::detail
