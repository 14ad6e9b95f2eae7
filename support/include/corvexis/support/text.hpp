#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvexis::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes every character with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// `text` without the spaces and horizontal tabs at either end (the optional
// white space around an HTTP field value or list element).
constexpr std::string_view trim_spaces_and_tabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The lower-case form of an ASCII upper-case letter; any other byte as it is.
constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// The value of each byte as a hexadecimal digit (0-9, a-f, A-F), or -1.
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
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

// The value of `c` as a hexadecimal digit, or -1 when it is not one.
constexpr int hex_digit_value(unsigned char c) { return kHexDigitValues[c]; }
constexpr int hex_digit_value(char c) { return hex_digit_value(static_cast<unsigned char>(c)); }

// Whether the texts are equal when ASCII letters are compared without regard
// to case. Every other byte, UTF-8 included, must match exactly.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Whether `text` begins with `prefix`, compared as by equals_ignoring_ascii_case.
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace corvexis::text
