/*
 * Scans JSON strings and skips bracketed values sixteen bytes at a time with SSE2, and picks at
 * run time between these scanners and the AVX2 ones. A call such as read_string fetches a table of
 * function pointers through scanners(), and the table's entry runs the shared loop compiled for
 * its block type. The table's address is the one piece of mutable shared state: the first use sets
 * it, and use_simd_path replaces it.
 */
#include "string_scanner.hpp"

#include <emmintrin.h>

#include <atomic>
#include <cstdint>

#include "corvexis/json/simd_path.hpp"
#include "escapes.hpp"
#include "string_scan_loop.hpp"
#include "string_scanners.hpp"
#include "structure_skip.hpp"

namespace corvexis::json::detail {
namespace {

// Sixteen bytes at a time with SSE2, which every x86-64 processor has.
struct Sse2Block {
  static constexpr unsigned kWidth = 16;
  __m128i v;

  static Sse2Block load(const unsigned char* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
  }
  void store(char* w) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v); }
  BlockMasks masks() const { return classify_block(v); }
  unsigned check_utf8(unsigned high, unsigned region, bool& ill_formed) const {
    return check_block_utf8(v, high, region, ill_formed);
  }
  static bool plain(const unsigned char* p) { return plain_block(p); }
};

bool read_string_sse2(Input& in, std::string& out, bool value) {
  return scan_string<Sse2Block, true>(in, &out, true, value);
}

// The null output is never dereferenced: with kKeep false, the loop compiles out all that writes
// text.
bool check_string_sse2(Input& in, bool strict) {
  return scan_string<Sse2Block, false>(in, nullptr, strict, false);
}

// Sixty-four bytes as four blocks of sixteen.
struct Sse2Chunk {
  static std::uint64_t prefix_xor(std::uint64_t x) { return prefix_xor_by_shifts(x); }

  // Reads 64 bytes from `p` unconditionally, so the caller must have that many left. Bit n of each
  // mask stands for byte n: byte 37 is byte 5 of block 2, which lands at 32 + 5.
  static ChunkMasks classify(const unsigned char* p) {
    ChunkMasks masks{};
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const auto mask_of = [](__m128i m) {
        // Widened before the shift: the last block moves up by 48, which a 32-bit value could not
        // hold.
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
      };
      const auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
      // [ and ] differ from { and } only in the bit 0x20.
      const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
      const __m128i brackets = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')),
                                            _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
      const int shift = 16 * i;
      masks.quote |= mask_of(is('"')) << shift;
      masks.backslash |= mask_of(is('\\')) << shift;
      masks.space |=
          mask_of(_mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r'))))
          << shift;
      // Comma and colon are compared unfolded, since folding would turn the control byte 0x0C into
      // 0x2C, a comma.
      masks.punctuation |= mask_of(_mm_or_si128(brackets, _mm_or_si128(is(','), is(':')))) << shift;
      // The unsigned minimum keeps bytes of 0x80 and above out; a signed comparison would count
      // them as below 0x20.
      masks.control |= mask_of(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)) << shift;
      masks.high |= mask_of(v) << shift;
      // Signed: the bytes 0x80 to 0xBF are those below -64.
      masks.continuation |= mask_of(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))) << shift;
    }
    return masks;
  }
};

const unsigned char* skip_structure_sse2(const unsigned char* p, const unsigned char* end,
                                         BracketStack& stack) {
  return skip_structure<Sse2Chunk>(p, end, stack);
}

constexpr StringScanners kSse2Scanners{&read_string_sse2, &check_string_sse2, &skip_structure_sse2};

// All four features are required because the AVX2 scanners are compiled with all four enabled, so
// their code may use any of them.
bool avx2_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
}

// Does not test the processor: the caller must pass a path it supports.
const StringScanners& scanners_for(SimdPath path) {
  return path == SimdPath::kAvx2 ? kAvx2Scanners : kSse2Scanners;
}

// The scanners in use: the widest the processor has, chosen on first use.
std::atomic<const StringScanners*> active_scanners{nullptr};

// Relaxed order is enough, as the pointer only leads to constant tables. Threads that meet here on
// first use each work out the same choice.
const StringScanners& scanners() {
  const StringScanners* chosen = active_scanners.load(std::memory_order_relaxed);
  if (chosen == nullptr) [[unlikely]] {
    chosen = &scanners_for(available_simd_paths().back());
    active_scanners.store(chosen, std::memory_order_relaxed);
  }
  return *chosen;
}

}  // namespace

// Called once a fault is known; the error is placed at `escape.end`, where decoding stopped.
bool fail_unicode_escape(Input& in, const UnicodeEscape& escape) {
  Syntax code = Syntax::kInvalidEscape;
  switch (escape.fault) {
    case EscapeFault::kCutShort:
      code = Syntax::kEofString;
      break;
    case EscapeFault::kNotHex:
      code = Syntax::kInvalidEscape;
      break;
    case EscapeFault::kLoneSurrogate:
      // A lone trailing surrogate is worded as a leading one too.
      code = Syntax::kLoneLeadingSurrogate;
      break;
    case EscapeFault::kNoLowEscape:
      code = Syntax::kUnexpectedEndOfHexEscape;
      break;
    case EscapeFault::kNone:
      break;
  }
  return in.fail_at(code, escape.end);
}

bool read_string(Input& in, std::string& out, bool value) {
  return scanners().read(in, out, value);
}

bool check_string(Input& in, bool strict) { return scanners().check(in, strict); }

const unsigned char* skip_structure(const unsigned char* p, const unsigned char* end,
                                    BracketStack& stack) {
  return scanners().skip_structure(p, end, stack);
}

}  // namespace corvexis::json::detail

namespace corvexis::json {

// Ordered from narrowest to widest, which scanners() relies on when it takes the last. The
// processor is probed once, on the first call.
std::vector<SimdPath> available_simd_paths() {
  static const bool avx2 = detail::avx2_available();
  std::vector<SimdPath> paths{SimdPath::kSse2};
  if (avx2) {
    paths.push_back(SimdPath::kAvx2);
  }
  return paths;
}

// A scan already running keeps the table it started with; later calls see the new one.
SimdPath use_simd_path(SimdPath path) {
  const SimdPath chosen = detail::path_to_use(path, current_simd_path(), available_simd_paths());
  detail::active_scanners.store(&detail::scanners_for(chosen), std::memory_order_relaxed);
  return chosen;
}

// Told by the table's address, so a further path with its own table would be reported as SSE2
// until it is handled here.
SimdPath current_simd_path() {
  return &detail::scanners() == &detail::kAvx2Scanners ? SimdPath::kAvx2 : SimdPath::kSse2;
}

std::string_view simd_path_name(SimdPath path) { return path == SimdPath::kAvx2 ? "avx2" : "sse2"; }

}  // namespace corvexis::json
