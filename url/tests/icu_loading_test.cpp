// ICU is loaded into the process only when a non-ASCII domain needs it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvexis/url/url.hpp"

#define ICU_LIBRARY_TEXT(major) "libicuuc.so." #major
#define ICU_LIBRARY(major) ICU_LIBRARY_TEXT(major)

namespace {

bool icu_loaded() {
  void* handle = dlopen(ICU_LIBRARY(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view href;
  bool loads_icu;
};

const Case kCases[] = {
    {"ascii_domain", "http://Example.COM:11434/api/chat", "http://example.com:11434/api/chat",
     false},
    {"ascii_ace_label", "http://XN--A.example/", "http://xn--a.example/", false},
    {"ipv4", "http://127.0.0.1:11434/api/chat", "http://127.0.0.1:11434/api/chat", false},
    {"ipv6", "http://[::1]:11434/", "http://[::1]:11434/", false},
    {"non_ascii_domain",
     "http://B\xC3\xBC"
     "cher.example/",
     "http://xn--bcher-kva.example/", true},
    {"percent_encoded_non_ascii", "http://B%C3%BCcher.example/", "http://xn--bcher-kva.example/",
     true},
};

// Each case parses in a process of its own (a death test re-running this
// executable), so what other tests loaded does not count.
TEST(IcuLoading, OnlyNonAsciiDomainsLoadIcu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const bool before = icu_loaded();
          const auto url = corvexis::url::parse(c.input);
          const std::string href = url ? url->href() : "(failed)";
          const bool after = icu_loaded();
          std::fprintf(stderr, "href %s, ICU loaded before %d, after %d\n", href.c_str(), before,
                       after);
          std::_Exit(!before && href == c.href && after == c.loads_icu ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
