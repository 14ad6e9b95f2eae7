#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "corvexis/support/utf8.hpp"

// Byte-level helpers of the reader's string scanning: sixteen bytes at a time
// with SSE2 (always present on x86-64), UTF-8 checked one sequence at a time.
namespace corvexis::json::detail {

// Masks of one block of sixteen bytes: the bytes that end a run of plain
// string content (quote, backslash, control byte), and the non-ASCII bytes.
struct BlockMasks {
  unsigned special;
  unsigned high;
};

inline BlockMasks classify_block(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v);
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
  return {static_cast<unsigned>(_mm_movemask_epi8(hit)),
          static_cast<unsigned>(_mm_movemask_epi8(v))};
}

// Checks the sequences that start in [p, limit) and returns where the last of
// them ends (beyond `limit` when one runs over it). The first ill-formed
// sequence is recorded in `bad` (when it is still null) and stepped over one
// byte at a time.
inline const unsigned char* check_utf8(const unsigned char* p, const unsigned char* limit,
                                       const unsigned char* end, const unsigned char*& bad) {
  while (p < limit) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int length = text::utf8_sequence_length(p, end);
    if (length == 0) {
      if (bad == nullptr) {
        bad = p;
      }
      length = 1;
    }
    p += length;
  }
  return p;
}

// Checks the UTF-8 of the first `region` bytes of block `v` (16 when no
// special byte ends the block) with masks of the whole block: every
// continuation byte where one is due and nowhere else, no byte that cannot
// start a sequence, and the narrower second-byte ranges after E0, ED, F0 and
// F4. Returns how many bytes were checked: the region, or less when the last
// sequence runs over the block's end (the block is then cut before its first
// byte, for the next block to start there). Sets `ill_formed` on a fault.
[[gnu::always_inline]] inline unsigned check_block_utf8(__m128i v, unsigned high, unsigned region, bool& ill_formed) {
  const auto mask_of = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  const auto byte = [](unsigned c) { return _mm_set1_epi8(static_cast<char>(c)); };
  // Signed comparisons: bytes of 0x80 and above are the negative ones.
  const unsigned continuation = mask_of(_mm_cmplt_epi8(v, byte(0xC0)));
  const unsigned lead = high & ~continuation;
  const unsigned lead3 = mask_of(_mm_cmpgt_epi8(v, byte(0xDF))) & high;
  const unsigned lead4 = mask_of(_mm_cmpgt_epi8(v, byte(0xEF))) & high;
  if (region == 16 && (((lead << 1) | (lead3 << 2) | (lead4 << 3)) >> 16) != 0) {
    region = 31 - static_cast<unsigned>(__builtin_clz(lead));
  }
  const unsigned in = (1u << region) - 1;
  const unsigned due = ((lead & in) << 1) | ((lead3 & in) << 2) | ((lead4 & in) << 3);
  // The second byte after the leads whose range is narrower than 80..BF: a
  // bound below for E0 and F0, above for ED and F4.
  const __m128i second = _mm_srli_si128(v, 1);
  const auto below = [&](unsigned char lead) {
    return _mm_and_si128(_mm_cmpeq_epi8(v, byte(lead)),
                         _mm_cmplt_epi8(second, byte(text::second_byte_range(lead).low)));
  };
  const auto above = [&](unsigned char lead) {
    return _mm_and_si128(_mm_cmpeq_epi8(v, byte(lead)),
                         _mm_cmpgt_epi8(second, byte(text::second_byte_range(lead).high)));
  };
  const __m128i wrong_second =
      _mm_or_si128(_mm_or_si128(below(0xE0), above(0xED)), _mm_or_si128(below(0xF0), above(0xF4)));
  // Bytes that start no sequence: below the lowest lead (the continuation
  // bytes aside) and above the highest.
  const unsigned wrong_lead =
      (mask_of(_mm_cmpgt_epi8(v, byte(text::kHighestLead))) & high) |
      (mask_of(_mm_cmplt_epi8(v, byte(text::kLowestLead))) & high & ~continuation) |
      mask_of(wrong_second);
  if (((due ^ continuation) & in) != 0 || (due >> region) != 0 || (wrong_lead & in) != 0) {
    ill_formed = true;
  }
  return region;
}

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

}  // namespace corvexis::json::detail
