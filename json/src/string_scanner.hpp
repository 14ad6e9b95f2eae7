#pragma once

#include <emmintrin.h>

#include <string>

#include "bracket_stack.hpp"
#include "input.hpp"

// Reading JSON strings: escapes decoded, UTF-8 checked, plain runs sixteen
// bytes at a time.
namespace corvexis::json::detail {

// Masks of one block of sixteen bytes: the bytes that end a run of plain
// string content (quote, backslash, control byte), the backslashes among
// them, and the non-ASCII bytes.
struct BlockMasks {
  unsigned special;
  unsigned backslash;
  unsigned high;
};

inline BlockMasks classify_block(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
  const __m128i escape = _mm_cmpeq_epi8(v, backslash);
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), escape), control);
  return {static_cast<unsigned>(_mm_movemask_epi8(hit)),
          static_cast<unsigned>(_mm_movemask_epi8(escape)),
          static_cast<unsigned>(_mm_movemask_epi8(v))};
}

// True when the sixteen bytes at `p` are plain ASCII string content.
inline bool plain_block(const unsigned char* p) {
  const BlockMasks masks = classify_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return (masks.special | masks.high) == 0;
}

// After the opening quote of a string that is checked and dropped: just past
// its closing quote when the string is short and plain (the quote within the
// next sixteen bytes, nothing before it to decode or check), else null. Most
// skipped strings are.
inline const unsigned char* skip_short_plain_string(const unsigned char* p,
                                                    const unsigned char* end) {
  if (end - p < 16) {
    return nullptr;
  }
  const BlockMasks masks = classify_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (masks.special == 0) {
    return nullptr;
  }
  const unsigned stop = __builtin_ctz(masks.special);
  if (p[stop] != '"' || (masks.high & ((1u << stop) - 1)) != 0) {
    return nullptr;
  }
  return p + stop + 1;
}

// After the opening quote: decodes the string and appends it to `out`. Escaped
// surrogates must pair. A member's value (`value`) gets room for all that is
// left of the input up front; keys and other short-lived strings grow as they
// go.
bool read_string(Input& in, std::string& out, bool value);

// After the opening quote: checks the string and drops it. With `strict`,
// escaped surrogates must pair (strings whose text would matter); skipped
// strings only need four hexadecimal digits after \u.
bool check_string(Input& in, bool strict);

// From the opening bracket of an array or object that is skipped: just past
// its closing bracket when the value is well-formed, else null (the value is
// then read again token by token, which finds the fault).
const unsigned char* skip_structure(const unsigned char* p, const unsigned char* end,
                                    BracketStack& stack);

// After the opening quote of a string that is skipped.
inline bool skip_string(Input& in) {
  if (const unsigned char* next = skip_short_plain_string(in.p, in.end); next != nullptr) {
    in.p = next;
    return true;
  }
  return check_string(in, false);
}

}  // namespace corvexis::json::detail
