#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "corvexis/support/utf8.hpp"
#include "escapes.hpp"
#include "input.hpp"
#include "number_reader.hpp"

// The pieces of the chunk pass over a skipped array or object (see
// skip_structure). Each finds one thing in a chunk of sixty-four bytes, a bit
// per byte, from the chunk's masks, and carries what runs over into the next
// chunk. They are the same code for every instruction set: the walk of each
// one inlines them.
namespace corvexis::json::detail {

inline constexpr std::ptrdiff_t kChunk = 64;
// What a token may look at past its chunk: a chunk read straight from the text
// keeps this much of the text after it.
inline constexpr std::ptrdiff_t kAhead = 64;
static_assert(kAhead >= 12, "an escape, a literal or a UTF-8 sequence fits in what is ahead");

// What one chunk holds, a bit per byte.
struct ChunkMasks {
  std::uint64_t quote;
  std::uint64_t backslash;
  std::uint64_t space;         // space, tab, line feed, carriage return
  std::uint64_t punctuation;   // { } [ ] , :
  std::uint64_t control;       // below 0x20
  std::uint64_t high;          // 0x80 and above
  std::uint64_t continuation;  // 0x80 to 0xBF
};

// Bit i set when an odd number of the bits up to i are set in `x`, by shifts
// (for processors without carry-less multiplication).
[[gnu::always_inline]] inline std::uint64_t prefix_xor_by_shifts(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The escapes of a chunk: the bytes escaped by a backslash, and the
// backslashes whose escape is faulty.
struct Escapes {
  std::uint64_t escaped;
  std::uint64_t bad;
};

// Each backslash that is not itself escaped escapes the next byte, which must
// be a short escape's letter or u and four hexadecimal digits (those of a
// skipped string need not pair).
class EscapeScanner {
 public:
  // `data` is the chunk, with what is ahead of it.
  [[gnu::always_inline]] Escapes next(std::uint64_t backslash, const unsigned char* data) {
    std::uint64_t escaping = 0;
    std::uint64_t bad = 0;
    std::uint64_t backslashes = backslash & ~escaped_first_;
    while (backslashes != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(backslashes));
      const std::uint64_t bit = std::uint64_t{1} << at;
      const unsigned char e = data[at + 1];
      if (kShortEscapes[e] == 0 && (e != 'u' || hex4_value(data + at + 2) < 0)) {
        bad |= bit;
      }
      escaping |= bit;
      backslashes &= ~(bit | bit << 1);
    }
    const Escapes found{(escaping << 1) | escaped_first_, bad};
    escaped_first_ = escaping >> 63;
    return found;
  }

 private:
  // 1 when the last byte of the chunk before was a backslash that escapes
  // this one's first byte.
  std::uint64_t escaped_first_ = 0;
};

// The strings of a chunk: from each opening quote up to the closing one
// (excluded).
class StringMask {
 public:
  // `quote_parity` is the prefix XOR of the chunk's unescaped quotes.
  [[gnu::always_inline]] std::uint64_t next(std::uint64_t quote_parity) {
    const std::uint64_t strings = quote_parity ^ in_string_;
    in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
    return strings;
  }

 private:
  // All ones while a string runs over into the next chunk.
  std::uint64_t in_string_ = 0;
};

// The UTF-8 faults of a chunk: lead bytes that start no well-formed sequence,
// and continuation bytes that no sequence takes.
class Utf8Check {
 public:
  // `data` is the chunk, `limit` how far a sequence may be read.
  [[gnu::always_inline]] std::uint64_t next(const ChunkMasks& masks, const unsigned char* data,
                                            const unsigned char* limit) {
    if ((masks.high | continuation_due_) == 0) {
      return 0;
    }
    std::uint64_t bad = 0;
    unsigned __int128 due = continuation_due_;
    std::uint64_t leads = masks.high & ~masks.continuation;
    while (leads != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(leads));
      leads &= leads - 1;
      const int length = text::utf8_sequence_length(data + at, limit);
      if (length == 0) {
        bad |= std::uint64_t{1} << at;
      } else {
        due |= static_cast<unsigned __int128>((1u << length) - 2) << at;
      }
    }
    bad |= masks.continuation & ~static_cast<std::uint64_t>(due);
    continuation_due_ = static_cast<std::uint64_t>(due >> 64);
    return bad;
  }

 private:
  // The continuation bytes that sequences of the chunk before take in this one.
  std::uint64_t continuation_due_ = 0;
};

// Where numbers and literals start in a chunk: at the first byte of each run
// of anything else outside strings.
class ScalarStarts {
 public:
  [[gnu::always_inline]] std::uint64_t next(const ChunkMasks& masks, std::uint64_t strings) {
    const std::uint64_t scalar = ~(masks.space | masks.punctuation | masks.quote | strings);
    const std::uint64_t starts = scalar & ~((scalar << 1) | goes_on_);
    goes_on_ = scalar >> 63;
    return starts;
  }

 private:
  // The chunk before ended inside a number or literal.
  std::uint64_t goes_on_ = 0;
};

// The last bytes of a text, copied into a buffer of spaces (which end every
// number and literal and leave an unclosed bracket unclosed), so that the
// last chunks and what their tokens look at past them are read in full.
class PaddedTail {
 public:
  // Copies [from, end), fewer than kChunk + kAhead bytes; returns the copy.
  const unsigned char* copy(const unsigned char* from, const unsigned char* end) {
    const auto rest = static_cast<std::size_t>(end - from);
    std::memcpy(bytes_, from, rest);
    std::memset(bytes_ + rest, ' ', sizeof bytes_ - rest);
    return bytes_;
  }
  // How far the copy may be read.
  const unsigned char* end() const { return bytes_ + sizeof bytes_; }

 private:
  alignas(64) unsigned char bytes_[2 * kChunk + kAhead];
};

// Bytes that end a number or a literal.
inline constexpr std::array<bool, 256> kEndsScalar = [] {
  std::array<bool, 256> ends{};
  for (unsigned char c : {' ', '\t', '\n', '\r', ',', ':', '[', ']', '{', '}', '"'}) {
    ends[c] = true;
  }
  return ends;
}();

// Just past the number or literal that starts at `token` when it is
// well-formed and ends where a scalar may end, else null; it may be read up
// to `limit`.
[[gnu::always_inline]] inline const unsigned char* skip_scalar(const unsigned char* token,
                                                               const unsigned char* limit) {
  const unsigned char* after = nullptr;
  switch (*token) {
    case 't':
      after = limit - token >= 4 && std::memcmp(token, "true", 4) == 0 ? token + 4 : nullptr;
      break;
    case 'f':
      after = limit - token >= 5 && std::memcmp(token, "false", 5) == 0 ? token + 5 : nullptr;
      break;
    case 'n':
      after = limit - token >= 4 && std::memcmp(token, "null", 4) == 0 ? token + 4 : nullptr;
      break;
    default: {
      Input scratch{token, limit};
      const unsigned char* digits = *token == '-' ? token + 1 : token;
      after = is_digit(*digits) ? skip_number(scratch, digits) : nullptr;
      break;
    }
  }
  return after == nullptr || (after < limit && !kEndsScalar[*after]) ? nullptr : after;
}

}  // namespace corvexis::json::detail
