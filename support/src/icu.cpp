#include "corvexis/support/icu.hpp"

#include <dlfcn.h>

// ICU's headers rename every entry point after the major version
// (u_charType is u_charType_72), so the spelled-out names are the ones the
// library built against exports.
#define CORVEXIS_ICU_NAME_TEXT(name) #name
#define CORVEXIS_ICU_NAME(name) CORVEXIS_ICU_NAME_TEXT(name)

namespace corvexis::icu {
namespace {

template <class Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

IcuCommon load_common() {
  void* library =
      dlopen("libicuuc.so." CORVEXIS_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return {};
  }
  IcuCommon found;
  const bool complete =
      resolve(library, CORVEXIS_ICU_NAME(u_charType), found.char_type) &&
      resolve(library, CORVEXIS_ICU_NAME(u_hasBinaryProperty), found.has_binary_property) &&
      resolve(library, CORVEXIS_ICU_NAME(uidna_openUTS46), found.open_uts46) &&
      resolve(library, CORVEXIS_ICU_NAME(uidna_nameToASCII_UTF8), found.name_to_ascii);
  if (!complete) {
    return {};
  }
  return found;
}

}  // namespace

const IcuCommon& common() {
  static const IcuCommon loaded = load_common();
  return loaded;
}

}  // namespace corvexis::icu
