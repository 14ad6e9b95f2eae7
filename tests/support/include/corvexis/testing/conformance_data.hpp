#pragma once

// Conformance data for tests: files read whole, and the rule for data that is
// missing. The data lies outside the repository; where it is missing a test
// skips with a clear message, except under CI (the environment variable CI is
// set), where the data is expected and its absence fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvexis::testing {

// The bytes of a file, read whole; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

// Whether missing conformance data fails a test rather than skipping it.
bool conformance_data_required();

}  // namespace corvexis::testing

// Ends the test for missing conformance data: a failure under CI, otherwise a
// skip, each with the streamed `message` ("data missing under " << dir).
#define CORVEXIS_MISSING_CONFORMANCE_DATA(message)          \
  do {                                                      \
    if (::corvexis::testing::conformance_data_required()) { \
      FAIL() << message;                                    \
    }                                                       \
    GTEST_SKIP() << message;                                \
  } while (false)
