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

// Which path strings are scanned with from now on; a path the processor does
// not have is ignored. For tests and benchmarks that compare the paths.
void use_simd_path(SimdPath path);

// The path in use.
SimdPath current_simd_path();

std::string_view simd_path_name(SimdPath path);

}  // namespace corvexis::json
