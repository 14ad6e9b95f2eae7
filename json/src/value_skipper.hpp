#pragma once

#include <vector>

#include "bracket_stack.hpp"
#include "input.hpp"

// Skipping JSON values that the target has no place for.
namespace corvexis::json::detail {

// Skips one value whatever it holds, checking it in full. An array or object
// is passed over a chunk at a time first (see skip_structure); when that finds
// it faulty, it is read again token by token, which words the fault. Open
// arrays and objects are kept on heap stacks, so nesting to any depth costs no
// call depth; the stacks are kept from one value to the next.
class ValueSkipper {
 public:
  // From the value's first byte or the whitespace before it; false after a
  // fault (recorded in `in`).
  bool skip(Input& in);

  // The token-by-token walk alone, which skip falls back on (and which tests
  // compare with the chunk pass).
  bool skip_tokens(Input& in);

 private:
  // Open brackets around the innermost one.
  std::vector<unsigned char> frames_;
  // Open brackets of the chunk pass.
  BracketStack brackets_;
};

}  // namespace corvexis::json::detail
