#pragma once

#include <algorithm>

#include "describe.hpp"
#include "input.hpp"

// Reading JSON numbers: their grammar, and their value where it matters.
namespace corvexis::json::detail {

// After the sign, if any: a number whose value matters (for the description
// of a value of the wrong type). Integers that fit 64 bits stay integers;
// floats too large for a double are out of range, too small ones are zero.
bool read_number(Input& in, bool negative, Number& number);

// A number in a value that is skipped, from its first digit (after any minus
// sign) at `p`: only its grammar is checked. Where it ends, or null after a
// fault. Inline: the value skipper meets one number after another.
[[gnu::always_inline]] inline const unsigned char* skip_number(Input& in, const unsigned char* p) {
  const unsigned char* const end = in.end;
  if (p == end) {
    in.fail_at(Syntax::kInvalidNumber, p);
    return nullptr;
  }
  const unsigned char lead = *p++;
  if (lead == '0') {
    if (p < end && is_digit(*p)) {
      in.fail_at(Syntax::kInvalidNumber, p + 1);
      return nullptr;
    }
  } else if (lead >= '1' && lead <= '9') {
    while (p < end && is_digit(*p)) {
      ++p;
    }
  } else {
    in.fail_at(Syntax::kInvalidNumber, p);
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    const unsigned char* fraction = p;
    while (p < end && is_digit(*p)) {
      ++p;
    }
    if (p == fraction) {
      in.fail_at(Syntax::kInvalidNumber, std::min(p + 1, end));
      return nullptr;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) {
      ++p;
    }
    if (p == end) {
      in.fail_at(Syntax::kInvalidNumber, p);
      return nullptr;
    }
    if (!is_digit(*p++)) {
      in.fail_at(Syntax::kInvalidNumber, p);
      return nullptr;
    }
    while (p < end && is_digit(*p)) {
      ++p;
    }
  }
  return p;
}

}  // namespace corvexis::json::detail
