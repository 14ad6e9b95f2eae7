#pragma once

#include <string>

#include "bracket_stack.hpp"
#include "input.hpp"

// The scanners of one instruction set (strings, and the chunk pass over
// skipped arrays and objects), as the reader calls them.
namespace corvexis::json::detail {

struct StringScanners {
  bool (*read)(Input& in, std::string& out, bool value);
  bool (*check)(Input& in, bool strict);
  // See skip_structure.
  const unsigned char* (*skip_structure)(const unsigned char* p, const unsigned char* end,
                                         BracketStack& stack);
};

// Thirty-two bytes at a time; only for processors with AVX2, BMI1, BMI2 and
// PCLMULQDQ.
extern const StringScanners kAvx2Scanners;

}  // namespace corvexis::json::detail
