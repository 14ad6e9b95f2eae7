#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvexis {

// The whole file at `path` as bytes, or the operating system's error number:
// EFBIG once it holds more than `max_bytes` (a file that never ends, a link
// to /dev/zero, is refused after max_bytes plus one), EINVAL for a path with
// a NUL in it, which no system call could name.
tl::expected<std::string, int> read_whole_file(std::string_view path, std::size_t max_bytes);

}  // namespace corvexis
