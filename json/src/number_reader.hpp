#pragma once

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
// fault.
const unsigned char* skip_number(Input& in, const unsigned char* p);

}  // namespace corvexis::json::detail
