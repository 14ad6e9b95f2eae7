#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "bracket_stack.hpp"
#include "corvexis/support/utf8.hpp"
#include "escapes.hpp"
#include "input.hpp"
#include "number_reader.hpp"

// A fast pass over an array or object that is skipped, written once for
// chunks of sixty-four bytes and compiled for each instruction set. Every byte
// of a chunk is classified by mask first; escapes, strings and whitespace are
// then known for the whole chunk, and only the tokens (brackets, commas,
// colons, the start of each string and of each number or literal) are walked
// one at a time.
namespace corvexis::json::detail {

// What one chunk of sixty-four bytes holds, a bit per byte.
struct ChunkMasks {
  std::uint64_t quote;
  std::uint64_t backslash;
  std::uint64_t space;         // space, tab, line feed, carriage return
  std::uint64_t punctuation;   // { } [ ] , :
  std::uint64_t control;       // below 0x20
  std::uint64_t high;          // 0x80 and above
  std::uint64_t continuation;  // 0x80 to 0xBF
};

// From the opening bracket at `p`: just past the bracket that closes it when
// the value is well-formed JSON, else null. It takes no decision of its own
// on a fault: the caller reads the value again token by token, which finds
// and words the fault. `Chunk::classify(p)` gives the masks of the sixty-four
// bytes at `p`.
template <class Chunk>
const unsigned char* skip_structure(const unsigned char* p, const unsigned char* end,
                                    BracketStack& stack) {
  constexpr std::ptrdiff_t kChunk = 64;
  // What a token may look at past its chunk: a chunk read straight from the
  // text keeps this much of the text after it; the last bytes are copied into
  // a buffer of spaces (which end every number and literal and leave an
  // unclosed bracket unclosed).
  constexpr std::ptrdiff_t kAhead = 64;
  alignas(64) unsigned char tail[2 * kChunk + kAhead];
  static_assert(kAhead >= 12, "an escape, a literal or a UTF-8 sequence fits in what is ahead");
  // Where the walk stands. Each state is kept as six times its number, the
  // place of its entry in a row of transitions (below), so that the next
  // state is a shift and a mask away from the last one: the walk is one long
  // chain of dependent steps, and a table lookup per token would lengthen it.
  enum State : unsigned char {
    kStart,        // before the value
    kArrayFirst,   // after [
    kArrayValue,   // after , in an array
    kArrayNext,    // after a value in an array
    kObjectFirst,  // after {
    kObjectKey,    // after , in an object
    kObjectColon,  // after a key
    kObjectValue,  // after :
    kObjectNext,   // after a value in an object
    kStates,
  };
  static constexpr unsigned kBits = 6;
  static constexpr std::uint64_t kEntry = (std::uint64_t{1} << kBits) - 1;
  // After the value, and what a token that does more than move on calls for.
  static constexpr unsigned kDone = kStates * kBits;
  static constexpr unsigned kOpenArray = kDone + 1;
  static constexpr unsigned kOpenObject = kDone + 2;
  static constexpr unsigned kScalar = kDone + 3;
  static constexpr unsigned kClose = kDone + 4;
  static constexpr unsigned kFault = kDone + 5;
  static_assert(kFault <= kEntry);
  // The row of each byte as a token: the entry at bit 6 * state is what the
  // token leads to from that state. Tokens are [ { ] } , : the opening quote
  // of a string, and the first byte of a number or literal (any other byte).
  static constexpr State kValues[] = {kStart, kArrayFirst, kArrayValue, kObjectValue};
  static constexpr unsigned kAfter[] = {kDone, kArrayNext * kBits, kArrayNext * kBits,
                                        kObjectNext * kBits};
  static constexpr auto kRows = [] {
    std::array<std::array<unsigned, kStates>, 256> next{};
    for (auto& row : next) {
      row.fill(kFault);
    }
    const auto state = [](State s) { return unsigned{s} * kBits; };
    // The walk starts at a bracket; a value inside one is followed by what
    // its place calls for.
    for (std::size_t c = 0; c < 256; ++c) {
      for (std::size_t i = 1; i < std::size(kValues); ++i) {
        next[c][kValues[i]] = kScalar;
      }
    }
    for (unsigned char c : {'[', '{', ']', '}', ',', ':', '"'}) {
      next[c].fill(kFault);
    }
    for (std::size_t i = 0; i < std::size(kValues); ++i) {
      if (i != 0) {
        next['"'][kValues[i]] = kAfter[i];
      }
      next['['][kValues[i]] = kOpenArray;
      next['{'][kValues[i]] = kOpenObject;
    }
    next[']'][kArrayFirst] = kClose;
    next[']'][kArrayNext] = kClose;
    next[','][kArrayNext] = state(kArrayValue);
    next['}'][kObjectFirst] = kClose;
    next['}'][kObjectNext] = kClose;
    next[','][kObjectNext] = state(kObjectKey);
    next['"'][kObjectFirst] = state(kObjectColon);
    next['"'][kObjectKey] = state(kObjectColon);
    next[':'][kObjectColon] = state(kObjectValue);
    std::array<std::uint64_t, 256> rows{};
    for (std::size_t c = 0; c < 256; ++c) {
      for (unsigned s = 0; s < kStates; ++s) {
        rows[c] |= std::uint64_t{next[c][s]} << (s * kBits);
      }
    }
    return rows;
  }();
  // What is due after a value, by the state it stands in.
  static constexpr std::uint64_t kAfterValue = [] {
    std::uint64_t row = 0;
    for (std::size_t i = 0; i < std::size(kValues); ++i) {
      row |= std::uint64_t{kAfter[i]} << (kValues[i] * kBits);
    }
    return row;
  }();
  // Bytes that end a number or a literal.
  static constexpr auto kEndsScalar = [] {
    std::array<bool, 256> ends{};
    for (unsigned char c : {' ', '\t', '\n', '\r', ',', ':', '[', ']', '{', '}', '"'}) {
      ends[c] = true;
    }
    return ends;
  }();
  // Bit i set when an odd number of the bits up to i are set in `x`.
  const auto prefix_xor = [](std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  };
  unsigned state = kStart;
  unsigned char* top = stack.begin();
  unsigned char* room_end = stack.end();
  // What runs over from one chunk into the next.
  bool escaped_first = false;
  std::uint64_t in_string = 0;
  std::uint64_t scalar_goes_on = 0;
  std::uint64_t continuation_due = 0;
  // `base` is where the chunk's first byte lies in the text, `data` where it
  // is read from, `limit` how far a token may be read.
  const unsigned char* base = p;
  const unsigned char* data = p;
  const unsigned char* limit = end;
  bool copied = false;
  for (;;) {
    if (!copied && end - base < kChunk + kAhead) {
      const auto rest = static_cast<std::size_t>(end - base);
      std::memcpy(tail, base, rest);
      std::memset(tail + rest, ' ', sizeof tail - rest);
      data = tail;
      limit = tail + sizeof tail;
      copied = true;
    }
    if (copied && base >= end) {
      // The text ended with brackets open.
      return nullptr;
    }
    const ChunkMasks masks = Chunk::classify(data);
    std::uint64_t bad = 0;
    // Escapes: each backslash that is not itself escaped escapes the next
    // byte, which must be a short escape's letter or u and four hexadecimal
    // digits (those of a skipped string need not pair).
    std::uint64_t escaped = escaped_first ? 1 : 0;
    std::uint64_t backslashes = masks.backslash & ~escaped;
    escaped_first = false;
    while (backslashes != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctzll(backslashes));
      const std::uint64_t bit = std::uint64_t{1} << at;
      const unsigned char e = data[at + 1];
      if (kShortEscapes[e] == 0 && (e != 'u' || hex4_value(data + at + 2) < 0)) {
        bad |= bit;
      }
      escaped |= bit << 1;
      escaped_first = at == 63;
      backslashes &= ~(bit | bit << 1);
    }
    const std::uint64_t quotes = masks.quote & ~escaped;
    // From an opening quote up to the closing one (excluded).
    const std::uint64_t strings = prefix_xor(quotes) ^ in_string;
    in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
    bad |= masks.control & strings;
    // UTF-8: each lead byte starts a well-formed sequence, and the
    // continuation bytes are exactly those the sequences take.
    if ((masks.high | continuation_due) != 0) {
      unsigned __int128 due = continuation_due;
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
      continuation_due = static_cast<std::uint64_t>(due >> 64);
    }
    // Numbers and literals: runs of anything else outside strings.
    const std::uint64_t scalar = ~(masks.space | masks.punctuation | masks.quote | strings);
    const std::uint64_t scalar_starts = scalar & ~((scalar << 1) | scalar_goes_on);
    scalar_goes_on = scalar >> 63;
    std::uint64_t tokens = (masks.punctuation & ~strings) | (quotes & strings) | scalar_starts;
    while (tokens != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(tokens));
      tokens &= tokens - 1;
      const unsigned char* const token = data + at;
      const auto next = static_cast<unsigned>((kRows[*token] >> state) & kEntry);
      if (next < kDone) [[likely]] {
        state = next;
        continue;
      }
      const auto after_value = static_cast<unsigned>((kAfterValue >> state) & kEntry);
      if (next == kOpenArray || next == kOpenObject) {
        if (top == room_end) [[unlikely]] {
          top = stack.grow(top);
          room_end = stack.end();
        }
        *top++ = static_cast<unsigned char>(after_value);
        state = next == kOpenArray ? kArrayFirst * kBits : kObjectFirst * kBits;
        continue;
      }
      if (next == kClose) {
        state = *--top;
        if (state == kDone) {
          // Nothing before the closing bracket may be at fault.
          const std::uint64_t before = (std::uint64_t{1} << at) - 1;
          return (bad & before) == 0 ? base + at + 1 : nullptr;
        }
        continue;
      }
      if (next != kScalar) {
        return nullptr;
      }
      state = after_value;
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
      if (after == nullptr || (after < limit && !kEndsScalar[*after])) {
        return nullptr;
      }
    }
    if (bad != 0) {
      return nullptr;
    }
    base += kChunk;
    data += kChunk;
  }
}

}  // namespace corvexis::json::detail
