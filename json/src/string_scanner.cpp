#include "string_scanner.hpp"

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "utf8_check.hpp"

namespace corvexis::json::detail {
namespace {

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

// The value of each byte as a hexadecimal digit, or -1.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                       : std::int8_t{-1};
  }
  return values;
}();

// What each byte after a backslash stands for, or 0 (\u is decoded apart).
constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> decoded{};
  decoded['"'] = '"';
  decoded['\\'] = '\\';
  decoded['/'] = '/';
  decoded['b'] = '\b';
  decoded['f'] = '\f';
  decoded['n'] = '\n';
  decoded['r'] = '\r';
  decoded['t'] = '\t';
  return decoded;
}();

bool read_hex4(Input& in, std::uint32_t& value) {
  if (in.end - in.p < 4) {
    in.p = in.end;
    return in.fail_at(Syntax::kEofString, in.p);
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = kHexValues[*in.p++];
    if (digit < 0) {
      return in.fail_at(Syntax::kInvalidEscape, in.p);
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// After "\u": the escaped code point, a surrogate pair joined. With
// `strict`, surrogates must pair (strings that are kept or used as keys);
// skipped strings only need four hexadecimal digits.
bool read_unicode_escape(Input& in, std::uint32_t& code, bool strict) {
  std::uint32_t first = 0;
  if (!read_hex4(in, first)) {
    return false;
  }
  code = first;
  if (!strict) {
    return true;
  }
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return in.fail_at(Syntax::kLoneLeadingSurrogate, in.p);
  }
  if (first >= 0xD800 && first <= 0xDBFF) {
    // A high surrogate must be followed by the \u escape of a low one.
    for (char expected : {'\\', 'u'}) {
      if (in.p == in.end) {
        return in.fail_at(Syntax::kEofString, in.p);
      }
      if (*in.p++ != static_cast<unsigned char>(expected)) {
        return in.fail_at(Syntax::kUnexpectedEndOfHexEscape, in.p);
      }
    }
    std::uint32_t second = 0;
    if (!read_hex4(in, second)) {
      return false;
    }
    if (second < 0xDC00 || second > 0xDFFF) {
      return in.fail_at(Syntax::kLoneLeadingSurrogate, in.p);
    }
    code = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }
  return true;
}

// One pass over a string: plain bytes sixteen at a time, UTF-8 checked as it
// goes, a block at a time (an ill-formed sequence is reported once the
// string is complete, at its first byte), escapes decoded in place. With kKeep
// the text is written straight into `out`, which keeps room ahead of the write
// position so that a whole block can be stored before it is known how much of
// it belongs to the string. The cursor lives in locals here: stores through `w`
// could otherwise alias the input's cursor.
template <bool kKeep>
bool scan_string(Input& in, std::string* out, bool strict, bool value) {
  // A block, the few bytes of a sequence that runs over it, or one escape.
  constexpr std::ptrdiff_t kSlack = 32;
  // Room is made this much at a time, so that filling it is cheap.
  constexpr std::size_t kStep = 512;
  const unsigned char* p = in.p;
  const unsigned char* const end = in.end;
  const unsigned char* const start = p;
  // Whether some sequence is ill-formed; which one is worked out only then.
  bool ill_formed = false;
  const unsigned char* bad = nullptr;
  char* w = nullptr;
  char* limit = nullptr;
  const auto grow = [&](std::size_t size) {
    const auto used = static_cast<std::size_t>(w - out->data());
    out->resize(size);
    w = out->data() + used;
    limit = out->data() + out->size();
  };
  const auto finish = [&] {
    in.p = p;
    if constexpr (kKeep) {
      out->resize(static_cast<std::size_t>(w - out->data()));
      if (value && out->capacity() - out->size() > 65536 && out->size() < out->capacity() / 4) {
        out->shrink_to_fit();
      }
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
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if constexpr (kKeep) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      }
      const BlockMasks masks = classify_block(v);
      if ((masks.special | masks.high) == 0) {
        p += 16;
        w += kKeep ? 16 : 0;
        // A long plain run: find its end first, then copy it in one go.
        const unsigned char* const run = p;
        while (end - p >= 16 && plain_block(p)) {
          p += 16;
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
      const unsigned stop = masks.special != 0 ? __builtin_ctz(masks.special) : 16;
      const unsigned before = masks.high & ((1u << stop) - 1);
      const unsigned char* next = p + stop;
      if (before != 0) {
        next = p + check_block_utf8(v, masks.high, stop, ill_formed);
      }
      w += kKeep ? next - p : 0;
      p = next;
      if (masks.special == 0) {
        continue;
      }
    } else {
      if (p == end) {
        finish();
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
      finish();
      if (ill_formed || bad != nullptr) {
        // The first ill-formed sequence, at its first byte.
        bad = nullptr;
        check_utf8(start, p - 1, p - 1, bad);
        return in.fail_at(Syntax::kInvalidUnicode, bad + 1);
      }
      return true;
    }
    if (c != '\\') {
      finish();
      return in.fail_at(Syntax::kControlCharacter, p);
    }
    if (p == end) {
      finish();
      return in.fail_at(Syntax::kEofString, p);
    }
    const unsigned char e = *p++;
    if (e == 'u') {
      // Four hexadecimal digits outside the surrogates are decoded here;
      // everything else by read_unicode_escape.
      if (end - p >= 4) {
        const int d0 = kHexValues[p[0]];
        const int d1 = kHexValues[p[1]];
        const int d2 = kHexValues[p[2]];
        const int d3 = kHexValues[p[3]];
        const int code = (d0 | d1 | d2 | d3) < 0 ? -1 : d0 << 12 | d1 << 8 | d2 << 4 | d3;
        if (code >= 0 && (code < 0xD800 || code > 0xDFFF)) {
          p += 4;
          if constexpr (kKeep) {
            w += encode_utf8(w, static_cast<std::uint32_t>(code));
          }
          continue;
        }
        // A well-formed surrogate pair.
        if (code >= 0xD800 && code <= 0xDBFF && end - p >= 10 && p[4] == '\\' && p[5] == 'u') {
          const int e0 = kHexValues[p[6]];
          const int e1 = kHexValues[p[7]];
          const int e2 = kHexValues[p[8]];
          const int e3 = kHexValues[p[9]];
          const int low = (e0 | e1 | e2 | e3) < 0 ? -1 : e0 << 12 | e1 << 8 | e2 << 4 | e3;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            p += 10;
            if constexpr (kKeep) {
              w += encode_utf8(w, static_cast<std::uint32_t>(0x10000 + ((code - 0xD800) << 10) +
                                                             (low - 0xDC00)));
            }
            continue;
          }
        }
      }
      in.p = p;
      std::uint32_t code = 0;
      const bool ok = read_unicode_escape(in, code, strict);
      p = in.p;
      if (!ok) {
        finish();
        return false;
      }
      if constexpr (kKeep) {
        w += encode_utf8(w, code);
      }
      continue;
    }
    const char decoded = kShortEscapes[e];
    if (decoded == 0) {
      finish();
      return in.fail_at(Syntax::kInvalidEscape, p);
    }
    if constexpr (kKeep) {
      *w++ = decoded;
    }
  }
}

}  // namespace

bool read_string(Input& in, std::string& out, bool value) {
  return scan_string<true>(in, &out, true, value);
}

bool check_string(Input& in, bool strict) { return scan_string<false>(in, nullptr, strict, false); }

}  // namespace corvexis::json::detail
