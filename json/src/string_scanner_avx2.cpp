// The string scanner and the chunk pass compiled for AVX2 (with BMI1, BMI2 and
// carry-less multiplication). Only what is defined below the target switch
// uses the wider instructions: everything it shares with the baseline (the
// standard library, the escape and UTF-8 helpers, the pieces of the chunk
// pass) is included first, so no inline function of another file is ever
// emitted for AVX2 alone.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "bracket_stack.hpp"
#include "corvexis/support/utf8.hpp"
#include "escapes.hpp"
#include "input.hpp"
#include "number_reader.hpp"
#include "string_scanner.hpp"
#include "string_scanners.hpp"
#include "structure_grammar.hpp"
#include "structure_pieces.hpp"
#include "text_output.hpp"
#include "utf8_check.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,pclmul")
#endif

#include "string_scan_loop.hpp"
#include "structure_skip.hpp"

namespace corvexis::json::detail {
namespace {

__m256i splat(unsigned c) { return _mm256_set1_epi8(static_cast<char>(c)); }

unsigned mask_of(__m256i m) { return static_cast<unsigned>(_mm256_movemask_epi8(m)); }

// Thirty-two bytes at a time.
struct Avx2Block {
  static constexpr unsigned kWidth = 32;
  __m256i v;

  static Avx2Block load(const unsigned char* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
  }
  void store(char* w) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v); }

  BlockMasks masks() const {
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, splat(0x1F)), v);
    const __m256i escape = _mm256_cmpeq_epi8(v, splat('\\'));
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, splat('"')), escape), control);
    return {mask_of(hit), mask_of(escape), mask_of(v)};
  }

  static bool plain(const unsigned char* p) {
    const BlockMasks m = load(p).masks();
    return (m.special | m.high) == 0;
  }

  // As check_block_utf8, for thirty-two bytes.
  [[gnu::always_inline]] unsigned check_utf8(unsigned high, unsigned region,
                                             bool& ill_formed) const {
    // Signed comparisons: bytes of 0x80 and above are the negative ones.
    const unsigned continuation = mask_of(_mm256_cmpgt_epi8(splat(0xC0), v));
    const unsigned lead3 = mask_of(_mm256_cmpgt_epi8(v, splat(0xDF))) & high;
    const unsigned lead4 = mask_of(_mm256_cmpgt_epi8(v, splat(0xEF))) & high;
    // Each byte's successor (zero after the last): the upper half moved down,
    // then both halves shifted by one byte.
    const __m256i second = _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 1);
    const __m256i wrong_second = _mm256_or_si256(
        _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(v, splat(0xE0)),
                             _mm256_cmpgt_epi8(splat(text::second_byte_range(0xE0).low), second)),
            _mm256_and_si256(_mm256_cmpeq_epi8(v, splat(0xED)),
                             _mm256_cmpgt_epi8(second, splat(text::second_byte_range(0xED).high)))),
        _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(v, splat(0xF0)),
                             _mm256_cmpgt_epi8(splat(text::second_byte_range(0xF0).low), second)),
            _mm256_and_si256(
                _mm256_cmpeq_epi8(v, splat(0xF4)),
                _mm256_cmpgt_epi8(second, splat(text::second_byte_range(0xF4).high)))));
    // Bytes that start no sequence: below the lowest lead (the continuation
    // bytes aside) and above the highest.
    const unsigned wrong_lead =
        (mask_of(_mm256_cmpgt_epi8(v, splat(text::kHighestLead))) & high) |
        (mask_of(_mm256_cmpgt_epi8(splat(text::kLowestLead), v)) & high & ~continuation) |
        mask_of(wrong_second);
    return check_block_masks<kWidth>(high, continuation, lead3, lead4, wrong_lead, region,
                                     ill_formed);
  }
};

// A class of bytes by their low half: 0xFF where no byte of the class ends in
// that half; both lanes alike.
using HalfTable = std::array<unsigned char, 32>;
constexpr HalfTable half_table(std::initializer_list<unsigned char> bytes) {
  HalfTable halves{};
  halves.fill(0xFF);
  for (unsigned char c : bytes) {
    halves[c & 0xF] = c;
    halves[16 + (c & 0xF)] = c;
  }
  return halves;
}
alignas(32) constexpr HalfTable kSpaces = half_table({' ', '\t', '\n', '\r'});
alignas(32) constexpr HalfTable kSquare = half_table({'[', ']', ',', ':'});
alignas(32) constexpr HalfTable kCurly = half_table({'{', '}'});

// Sixty-four bytes as two blocks of thirty-two. Whitespace and punctuation
// are found by looking each byte's low half up in a table of the one byte of
// the class with that low half (bytes of 0x80 and above look up zero).
struct Avx2Chunk {
  // Carry-less multiplication by all ones: bit i of the product is the XOR of
  // the bits of `x` up to i.
  static std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                                 _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }

  static __m256i load(const unsigned char* t) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
  }

  static ChunkMasks classify(const unsigned char* p) {
    const __m256i spaces = load(kSpaces.data());
    const __m256i square = load(kSquare.data());
    const __m256i curly = load(kCurly.data());
    ChunkMasks masks{};
    for (int i = 0; i < 2; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
      const auto mask64 = [](__m256i m) { return std::uint64_t{mask_of(m)}; };
      const auto in = [&v](__m256i t) { return _mm256_cmpeq_epi8(v, _mm256_shuffle_epi8(t, v)); };
      const int shift = 32 * i;
      masks.quote |= mask64(_mm256_cmpeq_epi8(v, splat('"'))) << shift;
      masks.backslash |= mask64(_mm256_cmpeq_epi8(v, splat('\\'))) << shift;
      masks.space |= mask64(in(spaces)) << shift;
      masks.punctuation |= mask64(_mm256_or_si256(in(square), in(curly))) << shift;
      // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
      masks.control |= mask64(_mm256_cmpeq_epi8(_mm256_min_epu8(v, splat(0x1F)), v)) << shift;
      masks.high |= mask64(v) << shift;
      // Signed: the bytes 0x80 to 0xBF are those below -64.
      masks.continuation |= mask64(_mm256_cmpgt_epi8(splat(0xC0), v)) << shift;
    }
    return masks;
  }
};

const unsigned char* skip_structure_avx2(const unsigned char* p, const unsigned char* end,
                                         BracketStack& stack) {
  return skip_structure<Avx2Chunk>(p, end, stack);
}

bool read_string_avx2(Input& in, std::string& out, bool value) {
  return scan_string<Avx2Block, true>(in, &out, true, value);
}

bool check_string_avx2(Input& in, bool strict) {
  return scan_string<Avx2Block, false>(in, nullptr, strict, false);
}

}  // namespace

const StringScanners kAvx2Scanners{&read_string_avx2, &check_string_avx2, &skip_structure_avx2};

}  // namespace corvexis::json::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
