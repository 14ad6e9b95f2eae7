#pragma once

#include <string_view>
#include <vector>

// The instructions the reader scans strings and skipped values with. The
// widest path the processor has is taken on first use; every path reads and
// reports the same.
namespace corvexis::json {

enum class SimdPath {
  kSse2,  // sixteen bytes at a time, on every x86-64 processor
  kAvx2,  // thirty-two bytes at a time
};

// The paths this processor can run, narrowest first.
std::vector<SimdPath> available_simd_paths();

// Which path strings and skipped values are scanned with from now on, for
// tests and benchmarks that compare the paths. Returns the path in force:
// `path`, or when the processor does not have it, the one in force before,
// which stays.
SimdPath use_simd_path(SimdPath path);

// The path in use.
SimdPath current_simd_path();

std::string_view simd_path_name(SimdPath path);

}  // namespace corvexis::json
