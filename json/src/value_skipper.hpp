#pragma once

#include <vector>

#include "input.hpp"

// Skipping JSON values that the target has no place for.
namespace corvexis::json::detail {

// Skips one value whatever it holds, checking it in full. Open arrays and
// objects are kept on a heap stack of their opening brackets, so nesting to
// any depth costs no call depth; the stack is kept from one value to the next.
class ValueSkipper {
 public:
  // From the value's first byte or the whitespace before it; false after a
  // fault (recorded in `in`).
  bool skip(Input& in);

 private:
  // Open brackets around the innermost one.
  std::vector<unsigned char> frames_;
};

}  // namespace corvexis::json::detail
