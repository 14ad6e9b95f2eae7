#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "escapes.hpp"
#include "input.hpp"
#include "string_scanner.hpp"
#include "text_output.hpp"
#include "utf8_check.hpp"

// The loop that reads one JSON string, written once for blocks of any width.
// Each instruction set supplies its block type and compiles the loop for it.
namespace corvexis::json::detail {

// One pass over a string: plain bytes a block at a time, UTF-8 checked as it
// goes, a block at a time (an ill-formed sequence is reported once the
// string is complete, at its first byte), escapes decoded in place. With kKeep
// the text is written straight into `out`, which keeps room ahead of the write
// position so that a whole block can be stored before it is known how much of
// it belongs to the string. The cursor lives in locals here: stores through `w`
// could otherwise alias the input's cursor.
//
// A block type offers kWidth, load(p), store(w), masks() (the bytes that end a
// plain run, the backslashes among them and the non-ASCII bytes, as
// BlockMasks), check_utf8(high, region, ill_formed) (see check_block_utf8)
// and plain(p).
template <class Block, bool kKeep>
bool scan_string(Input& in, std::string* out, bool strict, bool value) {
  constexpr unsigned kWidth = Block::kWidth;
  constexpr auto kSpan = static_cast<std::ptrdiff_t>(kWidth);
  // A block and the few bytes of a sequence that runs over it, or one escape.
  constexpr std::ptrdiff_t kSlack = 2 * kSpan;
  // Room is made this much at a time, so that filling it is cheap.
  constexpr std::size_t kStep = 512;
  // The surrogates of a kept string always pair; known when this compiles,
  // the decoder need not test it.
  const bool pair_surrogates = kKeep || strict;
  const unsigned char* p = in.p;
  const unsigned char* const end = in.end;
  const unsigned char* const start = p;
  // Whether some sequence is ill-formed; which one is worked out only then.
  bool ill_formed = false;
  const unsigned char* bad = nullptr;
  char* w = nullptr;
  char* limit = nullptr;
  // The locals are handed over by value, so that they can stay in registers.
  const auto grow = [out, &w, &limit](std::size_t size) {
    w = resize_text(*out, w, size);
    limit = out->data() + out->size();
  };
  const auto finish = [&in, out, value](const unsigned char* cursor, char* written) {
    in.p = cursor;
    if constexpr (kKeep) {
      finish_text(*out, written, value);
    } else {
      static_cast<void>(out);  // captured for the keeping form only
      static_cast<void>(value);
    }
  };
  if constexpr (kKeep) {
    if (value) {
      // A value's text is never longer than what is left of the input: one
      // allocation, no copy as it grows.
      out->reserve(out->size() + static_cast<std::size_t>(end - p) + kStep);
    }
    w = out->data() + out->size();
    grow(out->size() + kStep);
  }
  for (;;) {
    if constexpr (kKeep) {
      if (limit - w < kSlack) {
        grow(static_cast<std::size_t>(w - out->data()) + kStep);
      }
    }
    if (end - p >= kSpan) {
      const Block block = Block::load(p);
      if constexpr (kKeep) {
        block.store(w);
      }
      const BlockMasks masks = block.masks();
      if ((masks.special | masks.high) == 0) {
        p += kWidth;
        w += kKeep ? kWidth : 0;
        // A long plain run: find its end first, then copy it in one go.
        const unsigned char* const run = p;
        while (end - p >= kSpan && Block::plain(p)) {
          p += kWidth;
        }
        if constexpr (kKeep) {
          const auto length = static_cast<std::size_t>(p - run);
          if (limit - w >= static_cast<std::ptrdiff_t>(length) + kSlack) {
            std::memcpy(w, run, length);
            w += length;
          } else {
            // Grown by an append, which copies without filling first.
            out->resize(static_cast<std::size_t>(w - out->data()));
            out->reserve(out->size() + length + kStep);
            out->append(reinterpret_cast<const char*>(run), length);
            w = out->data() + out->size();
            grow(out->size() + kStep);
          }
        }
        continue;
      }
      // The first quote or control byte ends what this block can hold of the
      // string (unless it is escaped, when the next block goes on after it).
      // The bytes before it are checked for UTF-8 in one go (escapes are
      // ASCII, so they change nothing there), and every escape before it is
      // decoded from the mask, the plain bytes after each copied by one
      // unaligned load and store.
      const unsigned stops = masks.special & ~masks.backslash;
      const unsigned stop = stops != 0 ? static_cast<unsigned>(__builtin_ctz(stops)) : kWidth;
      unsigned region = stop;
      if ((masks.high & ((std::uint64_t{1} << stop) - 1)) != 0) {
        region = block.check_utf8(masks.high, stop, ill_formed);
      }
      std::uint64_t escapes = masks.backslash & ((std::uint64_t{1} << region) - 1);
      // The next byte of the block not yet taken, and where it is written.
      unsigned taken = 0;
      bool slow = false;
      while (escapes != 0) {
        const auto at = static_cast<unsigned>(__builtin_ctzll(escapes));
        w += kKeep ? at - taken : 0;
        const unsigned char* const escape = p + at;
        // Room for the longest escape (a pair of \u escapes) and a block
        // after it.
        if (end - escape < kSpan + 12) {
          slow = true;
          taken = at;
          break;
        }
        const char decoded = kShortEscapes[escape[1]];
        if (decoded != 0) {
          if constexpr (kKeep) {
            *w++ = decoded;
          }
          taken = at + 2;
        } else if (escape[1] == 'u') {
          // No escape is longer than twelve bytes, all of them here: the
          // decoder needs no other bound. A faulty one is read apart, which
          // words the fault.
          const UnicodeEscape u = decode_unicode_escape(escape + 2, escape + 12, pair_surrogates);
          if (u.fault != EscapeFault::kNone) {
            slow = true;
            taken = at;
            break;
          }
          // Six bytes stand for a character below 0x10000, twelve for a
          // surrogate pair.
          if (u.end - escape == 6) {
            if constexpr (kKeep) {
              w += encode_utf8_bmp(w, u.code);
            }
            taken = at + 6;
          } else {
            if constexpr (kKeep) {
              w += encode_utf8(w, u.code);
            }
            taken = at + 12;
          }
        } else {
          slow = true;
          taken = at;
          break;
        }
        if (taken >= region) {
          break;
        }
        if constexpr (kKeep) {
          Block::load(p + taken).store(w);
        }
        escapes &= ~std::uint64_t{0} << taken;
      }
      if (slow) {
        // The backslash at p is read byte by byte below.
        p += taken;
      } else if (taken > region) {
        // The last escape ran over the region: go on after it.
        p += taken;
        continue;
      } else {
        w += kKeep ? region - taken : 0;
        p += region;
        if (region != stop || stops == 0) {
          continue;
        }
      }
    } else {
      if (p == end) {
        finish(p, w);
        return in.fail_at(Syntax::kEofString, p);
      }
      const unsigned char c = *p;
      if (c >= 0x80) {
        const unsigned char* next = check_utf8(p, p + 1, end, bad);
        while (p < next) {
          if constexpr (kKeep) {
            *w++ = static_cast<char>(*p);
          }
          ++p;
        }
        continue;
      }
      if (c != '"' && c != '\\' && c >= 0x20) {
        if constexpr (kKeep) {
          *w++ = static_cast<char>(c);
        }
        ++p;
        continue;
      }
    }
    // A quote, a backslash or a control byte.
    const unsigned char c = *p++;
    if (c == '"') {
      finish(p, w);
      if (ill_formed || bad != nullptr) {
        // The first ill-formed sequence, at its first byte.
        bad = nullptr;
        check_utf8(start, p - 1, p - 1, bad);
        return in.fail_at(Syntax::kInvalidUnicode, bad + 1);
      }
      return true;
    }
    if (c != '\\') {
      finish(p, w);
      return in.fail_at(Syntax::kControlCharacter, p);
    }
    if (p == end) {
      finish(p, w);
      return in.fail_at(Syntax::kEofString, p);
    }
    const unsigned char e = *p++;
    if (e == 'u') {
      const UnicodeEscape u = decode_unicode_escape(p, end, pair_surrogates);
      if (u.fault != EscapeFault::kNone) {
        finish(u.end, w);
        return fail_unicode_escape(in, u);
      }
      p = u.end;
      if constexpr (kKeep) {
        w += encode_utf8(w, u.code);
      }
      continue;
    }
    const char decoded = kShortEscapes[e];
    if (decoded == 0) {
      finish(p, w);
      return in.fail_at(Syntax::kInvalidEscape, p);
    }
    if constexpr (kKeep) {
      *w++ = decoded;
    }
  }
}

}  // namespace corvexis::json::detail
