#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "input.hpp"

// Decoding the escapes of JSON strings.
namespace corvexis::json::detail {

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

// Writes code point `c` (below 0x10000) as UTF-8 at `out` without branching
// on its length: four bytes are stored, of which the returned count belong to
// the character.
inline unsigned encode_utf8_bmp(char* out, std::uint32_t c) {
  const std::uint32_t tail = 0x80 | (c & 0x3F);
  const std::uint32_t middle = 0x80 | ((c >> 6) & 0x3F);
  const std::uint32_t two = (0xC0 | (c >> 6)) | tail << 8;
  const std::uint32_t three = (0xE0 | (c >> 12)) | middle << 8 | tail << 16;
  const std::uint32_t bytes = c < 0x80 ? c : c < 0x800 ? two : three;
  std::memcpy(out, &bytes, sizeof bytes);
  return 1 + static_cast<unsigned>(c >= 0x80) + static_cast<unsigned>(c >= 0x800);
}

// The value of each byte as a hexadecimal digit, or -1.
inline constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[static_cast<std::size_t>(c)] =
        c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
        : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
        : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                               : std::int8_t{-1};
  }
  return values;
}();

// The four hexadecimal digits at `p` as a number, or -1 when one is not a
// digit.
inline int hex4_value(const unsigned char* p) {
  const int d0 = kHexValues[p[0]];
  const int d1 = kHexValues[p[1]];
  const int d2 = kHexValues[p[2]];
  const int d3 = kHexValues[p[3]];
  return (d0 | d1 | d2 | d3) < 0 ? -1 : d0 << 12 | d1 << 8 | d2 << 4 | d3;
}

// What each byte after a backslash stands for, or 0 (\u is decoded apart).
inline constexpr std::array<char, 256> kShortEscapes = [] {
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

// After "\u": the escaped code point, a surrogate pair joined. With
// `strict`, surrogates must pair (strings that are kept or used as keys);
// skipped strings only need four hexadecimal digits.
bool read_unicode_escape(Input& in, std::uint32_t& code, bool strict);

}  // namespace corvexis::json::detail
