#pragma once

#include <cstddef>
#include <string_view>

namespace corvexis::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes every character with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The lower-case form of an ASCII upper-case letter; any other byte as it is.
constexpr char to_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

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
