#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "bracket_stack.hpp"
#include "corvexis/json/simd_path.hpp"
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

// The path in force once `wanted` is asked for while `current` is: `wanted`
// when it is one of the `available` paths, else `current`.
inline SimdPath path_to_use(SimdPath wanted, SimdPath current,
                            std::span<const SimdPath> available) {
  return std::find(available.begin(), available.end(), wanted) != available.end() ? wanted
                                                                                  : current;
}

// Thirty-two bytes at a time; only for processors with AVX2, BMI1, BMI2 and
// PCLMULQDQ.
extern const StringScanners kAvx2Scanners;

}  // namespace corvexis::json::detail
