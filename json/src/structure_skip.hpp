#pragma once

#include <cstddef>
#include <cstdint>

#include "bracket_stack.hpp"
#include "structure_grammar.hpp"
#include "structure_pieces.hpp"

// A fast pass over an array or object that is skipped, written once for
// chunks of sixty-four bytes and compiled for each instruction set. Every byte
// of a chunk is classified by mask first; escapes, strings and whitespace are
// then known for the whole chunk (structure_pieces.hpp), and only the tokens
// (brackets, commas, colons, the start of each string and of each number or
// literal) are walked one at a time (structure_grammar.hpp).
namespace corvexis::json::detail {

// From the opening bracket at `p`: just past the bracket that closes it when
// the value is well-formed JSON, else null. It takes no decision of its own
// on a fault: the caller reads the value again token by token, which finds
// and words the fault. `Chunk::classify(p)` gives the masks of the sixty-four
// bytes at `p`, `Chunk::prefix_xor(x)` sets bit i of `x` when an odd number
// of its bits up to i are set.
template <class Chunk>
const unsigned char* skip_structure(const unsigned char* p, const unsigned char* end,
                                    BracketStack& stack) {
  unsigned state = structure::kStart;
  unsigned char* top = stack.begin();
  unsigned char* room_end = stack.end();
  // What runs over from one chunk into the next.
  EscapeScanner escapes;
  StringMask string_mask;
  Utf8Check utf8;
  ScalarStarts scalar_starts;
  // `base` is where the chunk's first byte lies in the text, `data` where it
  // is read from, `limit` how far a token may be read.
  PaddedTail tail;
  const unsigned char* base = p;
  const unsigned char* data = p;
  const unsigned char* limit = end;
  bool copied = false;
  for (;; base += kChunk, data += kChunk) {
    if (!copied && end - base < kChunk + kAhead) {
      data = tail.copy(base, end);
      limit = tail.end();
      copied = true;
    }
    if (copied && base >= end) {
      // The text ended with brackets open.
      return nullptr;
    }
    const ChunkMasks masks = Chunk::classify(data);
    const Escapes escape = escapes.next(masks.backslash, data);
    const std::uint64_t quotes = masks.quote & ~escape.escaped;
    const std::uint64_t strings = string_mask.next(Chunk::prefix_xor(quotes));
    // Faulty escapes, control bytes in strings, ill-formed UTF-8.
    const std::uint64_t bad =
        escape.bad | (masks.control & strings) | utf8.next(masks, data, limit);
    // Punctuation outside strings, the opening quote of each string (a
    // closing quote lies outside its string), the first byte of each number
    // or literal.
    std::uint64_t tokens =
        (masks.punctuation & ~strings) | (quotes & strings) | scalar_starts.next(masks, strings);
    while (tokens != 0) {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(tokens));
      tokens &= tokens - 1;
      const unsigned char* const token = data + at;
      const unsigned next = structure::next_state(*token, state);
      if (next < structure::kDone) [[likely]] {
        state = next;
        continue;
      }
      const unsigned after_value = structure::after_value(state);
      if (next == structure::kOpenArray || next == structure::kOpenObject) {
        if (top == room_end) [[unlikely]] {
          top = stack.grow(top);
          room_end = stack.end();
        }
        *top++ = static_cast<unsigned char>(after_value);
        state = next == structure::kOpenArray ? structure::entry(structure::kArrayFirst)
                                              : structure::entry(structure::kObjectFirst);
        continue;
      }
      if (next == structure::kClose) {
        state = *--top;
        if (state == structure::kDone) {
          // Nothing before the closing bracket may be at fault.
          const std::uint64_t before = (std::uint64_t{1} << at) - 1;
          return (bad & before) == 0 ? base + at + 1 : nullptr;
        }
        continue;
      }
      if (next != structure::kScalar || skip_scalar(token, limit) == nullptr) {
        return nullptr;
      }
      state = after_value;
    }
    if (bad != 0) {
      return nullptr;
    }
  }
}

}  // namespace corvexis::json::detail
