#pragma once

#include <unicode/uchar.h>
#include <unicode/uidna.h>

namespace corvexis::icu {

// The entry points of ICU's common library that the program uses, typed from
// ICU's own declarations. ICU is not linked: its code and data would be
// loaded into every process at start, and only rare paths (a non-ASCII host
// name, a diagnostic describing a non-ASCII character) need it.
struct IcuCommon {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&uidna_openUTS46) open_uts46 = nullptr;
  decltype(&uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
};

// Loads the common library of the ICU version whose headers the program was
// built with on the first call (thread-safe); it stays loaded until the
// process ends. Every entry point is null when it cannot be loaded.
const IcuCommon& common();

}  // namespace corvexis::icu
