// The scanning paths side by side: each available path must read every text
// to the same value or the same fault, byte for byte.
#include "corvexis/json/simd_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/json/reader.hpp"
#include "corvexis/testing/conformance_data.hpp"
#include "corvexis/testing/pseudo_random.hpp"
#include "string_scanners.hpp"

namespace corvexis::json {
namespace {

namespace fs = std::filesystem;

struct Target {
  std::string text;
};

constexpr std::array kMembers{
    Member<Target>{
        .key = "text", .kind = Kind::kString, .required = true, .slot = &text_slot<&Target::text>},
};
constexpr Shape<Target> kShape{.expected = "struct Target", .members = kMembers};

// The text read, or the fault's wording.
std::string outcome(std::string_view body) {
  Target target;
  auto read = json::read(body, kShape, target);
  return read ? "ok: " + target.text : "fault: " + read.error().text();
}

// The outcome of `body` on each available path; they must all agree.
void expect_paths_agree(std::string_view body) {
  const std::vector<SimdPath> paths = available_simd_paths();
  ASSERT_EQ(use_simd_path(paths.front()), paths.front());
  const std::string want = outcome(body);
  for (SimdPath path : paths) {
    ASSERT_EQ(use_simd_path(path), path);
    EXPECT_EQ(outcome(body), want) << simd_path_name(path);
  }
  use_simd_path(paths.back());
}

TEST(SimdPath, TheWidestAvailablePathIsTakenFirst) {
  const std::vector<SimdPath> paths = available_simd_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), SimdPath::kSse2);
  EXPECT_EQ(current_simd_path(), paths.back());
}

TEST(SimdPath, APathTheProcessorLacksIsNotTakenAndSaidSo) {
  const SimdPath sse2_only[] = {SimdPath::kSse2};
  const SimdPath both[] = {SimdPath::kSse2, SimdPath::kAvx2};
  EXPECT_EQ(detail::path_to_use(SimdPath::kAvx2, SimdPath::kSse2, sse2_only), SimdPath::kSse2);
  EXPECT_EQ(detail::path_to_use(SimdPath::kSse2, SimdPath::kSse2, sse2_only), SimdPath::kSse2);
  EXPECT_EQ(detail::path_to_use(SimdPath::kAvx2, SimdPath::kSse2, both), SimdPath::kAvx2);
  EXPECT_EQ(detail::path_to_use(SimdPath::kSse2, SimdPath::kAvx2, both), SimdPath::kSse2);
  // On this processor: every path asked for, whether it has it or not.
  const std::vector<SimdPath> paths = available_simd_paths();
  for (SimdPath path : {SimdPath::kSse2, SimdPath::kAvx2}) {
    const SimdPath before = current_simd_path();
    const bool has = std::find(paths.begin(), paths.end(), path) != paths.end();
    const SimdPath got = use_simd_path(path);
    EXPECT_EQ(got, has ? path : before) << simd_path_name(path);
    EXPECT_EQ(current_simd_path(), got);
  }
  use_simd_path(paths.back());
}

// Random strings built from pieces that matter to a block scanner: runs of
// every length, escapes, non-ASCII characters, and the odd ill-formed or
// control byte, both kept and skipped.
TEST(SimdPath, PathsAgreeOnRandomStrings) {
  const std::string_view pieces[] = {"\\n",
                                     "\\\"",
                                     "\\\\",
                                     "\\u00e9",
                                     "\\ud83d\\ude00",
                                     "\xc3\xa9",
                                     "\xe2\x82\xac",
                                     "\xf0\x9f\x98\x80",
                                     "\xed\x9f\xbf",
                                     "\xf4\x8f\xbf\xbf",
                                     "\xe0\x9f\x80",
                                     "\xed\xa0\x80",
                                     "\xf0\x8f\xbf\xbf",
                                     "\xf4\x90\x80\x80",
                                     "\xc3",
                                     "\x80",
                                     "\xff",
                                     "\x01",
                                     "\\x",
                                     "\\ud800x"};
  testing::PseudoRandom next(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::uint32_t count = next() % 8;
    for (std::uint32_t i = 0; i < count; ++i) {
      text.append(next() % 80, static_cast<char>('a' + next() % 26));
      // Mostly well-formed pieces, so that a fault falls anywhere.
      const std::uint32_t k =
          next() % 3 == 0 ? next() % static_cast<std::uint32_t>(std::size(pieces)) : next() % 10;
      text += pieces[k];
    }
    text.append(next() % 70, 'z');
    SCOPED_TRACE(::testing::PrintToString(text));
    expect_paths_agree(R"({"text":")" + text + R"("})");
    expect_paths_agree(R"({"x":[")" + text + R"("],"text":"t"})");
    // Skipped deeper, at another offset from the chunks of the skipped value.
    expect_paths_agree(R"({"x":{"k":[1,true,{"j":")" + text.substr(0, text.size() / 2) +
                       R"("}],"l":")" + text + R"("},"text":"t"})");
    // Cut short inside the string.
    expect_paths_agree(R"({"text":")" + text);
  }
}

TEST(SimdPath, PathsAgreeOnTheConformanceSuite) {
  const fs::path dir = fs::path(CORVEXIS_CONFORMANCE_DIR) / "json" / "test_parsing";
  if (!fs::is_directory(dir)) {
    CORVEXIS_MISSING_CONFORMANCE_DATA("JSON conformance data missing under " << dir);
  }
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++seen;
    const std::string name = entry.path().filename().string();
    const std::string bytes = testing::read_bytes(entry.path());
    SCOPED_TRACE(name);
    // As the text, as an ignored value, and as the whole body.
    if (bytes.size() >= 2 && bytes.front() == '[' && bytes.back() == ']') {
      expect_paths_agree(R"({"text":)" + bytes.substr(1, bytes.size() - 2) + "}");
    }
    expect_paths_agree(R"({"text":"t","x":)" + bytes + "}");
    expect_paths_agree(bytes);
  }
  EXPECT_EQ(seen, 318);
}

}  // namespace
}  // namespace corvexis::json
