#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "corvexis/support/utf8.hpp"

// The UTF-8 check of string content: a block of sixteen bytes at a time with
// SSE2 (always present on x86-64), or one sequence at a time. Wider blocks
// share the mask arithmetic.
namespace corvexis::json::detail {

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

// The mask arithmetic of the block check below, for blocks of kWidth bytes
// (bit i stands for byte i): every continuation byte where one is due and
// nowhere else, and no byte in `wrong` (bytes that start no sequence, second
// bytes out of their lead's range). `lead3` and `lead4` are the leads of three
// and four bytes, `high` the non-ASCII bytes. Returns the region checked, cut
// before the last sequence when it runs over the block's end.
template <unsigned kWidth>
[[gnu::always_inline]] inline unsigned check_block_masks(std::uint64_t high,
                                                         std::uint64_t continuation,
                                                         std::uint64_t lead3, std::uint64_t lead4,
                                                         std::uint64_t wrong, unsigned region,
                                                         bool& ill_formed) {
  const std::uint64_t lead = high & ~continuation;
  if (region == kWidth && (((lead << 1) | (lead3 << 2) | (lead4 << 3)) >> kWidth) != 0) {
    region = 63 - static_cast<unsigned>(__builtin_clzll(lead));
  }
  const std::uint64_t in = (std::uint64_t{1} << region) - 1;
  const std::uint64_t due = ((lead & in) << 1) | ((lead3 & in) << 2) | ((lead4 & in) << 3);
  if (((due ^ continuation) & in) != 0 || (due >> region) != 0 || (wrong & in) != 0) {
    ill_formed = true;
  }
  return region;
}

// Checks the UTF-8 of the first `region` bytes of block `v` (16 when no
// special byte ends the block) with masks of the whole block: every
// continuation byte where one is due and nowhere else, no byte that cannot
// start a sequence, and the narrower second-byte ranges after E0, ED, F0 and
// F4. Returns how many bytes were checked: the region, or less when the last
// sequence runs over the block's end (the block is then cut before its first
// byte, for the next block to start there). Sets `ill_formed` on a fault.
[[gnu::always_inline]] inline unsigned check_block_utf8(__m128i v, unsigned high, unsigned region,
                                                        bool& ill_formed) {
  const auto mask_of = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  const auto byte = [](unsigned c) { return _mm_set1_epi8(static_cast<char>(c)); };
  // Signed comparisons: bytes of 0x80 and above are the negative ones.
  const unsigned continuation = mask_of(_mm_cmplt_epi8(v, byte(0xC0)));
  const unsigned lead3 = mask_of(_mm_cmpgt_epi8(v, byte(0xDF))) & high;
  const unsigned lead4 = mask_of(_mm_cmpgt_epi8(v, byte(0xEF))) & high;
  // The second byte after the leads whose range is narrower than 80..BF: a
  // bound below for E0 and F0, above for ED and F4.
  const __m128i second = _mm_srli_si128(v, 1);
  const auto below = [&](unsigned char first) {
    return _mm_and_si128(_mm_cmpeq_epi8(v, byte(first)),
                         _mm_cmplt_epi8(second, byte(text::second_byte_range(first).low)));
  };
  const auto above = [&](unsigned char first) {
    return _mm_and_si128(_mm_cmpeq_epi8(v, byte(first)),
                         _mm_cmpgt_epi8(second, byte(text::second_byte_range(first).high)));
  };
  const __m128i wrong_second =
      _mm_or_si128(_mm_or_si128(below(0xE0), above(0xED)), _mm_or_si128(below(0xF0), above(0xF4)));
  // Bytes that start no sequence: below the lowest lead (the continuation
  // bytes aside) and above the highest.
  const unsigned wrong_lead =
      (mask_of(_mm_cmpgt_epi8(v, byte(text::kHighestLead))) & high) |
      (mask_of(_mm_cmplt_epi8(v, byte(text::kLowestLead))) & high & ~continuation) |
      mask_of(wrong_second);
  return check_block_masks<16>(high, continuation, lead3, lead4, wrong_lead, region, ill_formed);
}

}  // namespace corvexis::json::detail
