#pragma once

#include <cstddef>

// The rules of well-formed UTF-8 sequences, kept inline: the JSON reader checks
// every byte of its strings with them.
namespace corvexis::text {

// The lowest and highest byte that may start a sequence of two bytes or more
// (C0 and C1 would only start overlong forms, F5 and above lie beyond U+10FFFF).
inline constexpr unsigned char kLowestLead = 0xC2;
inline constexpr unsigned char kHighestLead = 0xF4;

// The bytes allowed second after lead byte `lead`: any continuation byte,
// except after E0 (no overlong forms), ED (no surrogates), F0 (no overlong
// forms) and F4 (nothing beyond U+10FFFF).
struct ByteRange {
  unsigned char low;
  unsigned char high;
};
constexpr ByteRange second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

// The length of the well-formed UTF-8 sequence that starts with the non-ASCII
// byte at `p`, or 0 when it is ill-formed (overlong, surrogate, beyond
// U+10FFFF, truncated before `end`, or a stray continuation byte).
inline int utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < kLowestLead || lead > kHighestLead) {
    return 0;
  }
  const int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (end - p < length) {
    return 0;
  }
  const ByteRange second = second_byte_range(lead);
  if (p[1] < second.low || p[1] > second.high) {
    return 0;
  }
  for (int i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace corvexis::text
