#pragma once

#include <string>

namespace corvexis::testing {

// The greeting the program prints at start, byte for byte, as the tests
// expect it. The one copy is tests/support/banner.txt, which the shell tests
// read as well.
const std::string& expected_banner();

}  // namespace corvexis::testing
