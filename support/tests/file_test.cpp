#include "corvexis/support/file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvexis {
namespace {

TEST(ReadWholeFile, TheBytesOrTheErrorNumber) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvexis-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string at_limit = write("at-limit", std::string(8, '\0') + "ab");
  const std::string past_limit = write("past-limit", std::string(11, 'x'));

  EXPECT_EQ(read_whole_file(at_limit, 10), std::string(8, '\0') + "ab");
  EXPECT_EQ(read_whole_file(write("empty", ""), 10), "");
  EXPECT_EQ(read_whole_file(past_limit, 10), tl::unexpected(EFBIG));
  // A file without a size is read up to the limit and refused past it.
  EXPECT_EQ(read_whole_file("/dev/zero", 10), tl::unexpected(EFBIG));
  EXPECT_EQ(read_whole_file((dir / "missing").string(), 10), tl::unexpected(ENOENT));
  EXPECT_EQ(read_whole_file(dir.string(), 10), tl::unexpected(EISDIR));
  // The path the system would see is cut at the NUL: it names another file.
  EXPECT_EQ(read_whole_file(at_limit + std::string(1, '\0') + "more", 10), tl::unexpected(EINVAL));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvexis
