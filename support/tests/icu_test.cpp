// ICU's common library is loaded on the first call for it, and its entry
// points work as when linked.

#include "corvexis/support/icu.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#define ICU_LIBRARY_TEXT(major) "libicuuc.so." #major
#define ICU_LIBRARY(major) ICU_LIBRARY_TEXT(major)

namespace corvexis::icu {
namespace {

bool icu_loaded() {
  void* handle = dlopen(ICU_LIBRARY(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

// In a process of its own (a death test re-running this executable), so
// what other tests loaded does not count.
TEST(IcuCommon, LoadsOnFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = icu_loaded();
        const IcuCommon& loaded = common();
        const bool after = icu_loaded();
        const bool complete = loaded.char_type != nullptr &&
                              loaded.has_binary_property != nullptr &&
                              loaded.open_uts46 != nullptr && loaded.name_to_ascii != nullptr;
        std::fprintf(stderr, "ICU loaded before %d, after %d, entry points %d\n", before, after,
                     complete);
        std::_Exit(!before && after && complete && &common() == &loaded ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(IcuCommon, ClassifiesCharacters) {
  const IcuCommon& loaded = common();
  ASSERT_NE(loaded.char_type, nullptr);
  EXPECT_EQ(loaded.char_type(U'\u00E9'), U_LOWERCASE_LETTER);
  EXPECT_EQ(loaded.char_type(U'\u200B'), U_FORMAT_CHAR);
  EXPECT_EQ(loaded.char_type(U'\u3000'), U_SPACE_SEPARATOR);
  EXPECT_TRUE(loaded.has_binary_property(U'\u0301', UCHAR_GRAPHEME_EXTEND));
  EXPECT_FALSE(loaded.has_binary_property(U'\u00E9', UCHAR_GRAPHEME_EXTEND));
}

}  // namespace
}  // namespace corvexis::icu
