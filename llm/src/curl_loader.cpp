// The curl entry points the client calls, forwarded to libcurl loaded on
// first use. libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, SSH)
// are most of what a process would otherwise load and relocate at start, and
// only a chat turn needs them.
//
// The program does not link libcurl: these definitions stand in for it.
// When the library cannot be loaded, curl_global_init fails and the handle
// makers return null, so a turn fails as it does when curl cannot set itself
// up.

// The type-checking macros would rename the variadic definitions below.
#define CURL_DISABLE_TYPECHECK 1

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

// Every entry point used, resolved in libcurl once. All are null when the
// library or any of them cannot be found.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_setopt) multi_setopt = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_free) free = nullptr;
};

template <class Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

// Loads libcurl once; it stays loaded until the process ends. Its own
// imports are bound when first called, as when it was linked: binding all of
// them now would add a sixth to what the first turn pays for loading it.
CurlLibrary load_curl() {
  void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    return {};
  }
  CurlLibrary found;
  const bool complete = resolve(library, "curl_global_init", found.global_init) &&
                        resolve(library, "curl_easy_init", found.easy_init) &&
                        resolve(library, "curl_easy_cleanup", found.easy_cleanup) &&
                        resolve(library, "curl_easy_setopt", found.easy_setopt) &&
                        resolve(library, "curl_easy_getinfo", found.easy_getinfo) &&
                        resolve(library, "curl_slist_append", found.slist_append) &&
                        resolve(library, "curl_slist_free_all", found.slist_free_all) &&
                        resolve(library, "curl_multi_init", found.multi_init) &&
                        resolve(library, "curl_multi_cleanup", found.multi_cleanup) &&
                        resolve(library, "curl_multi_setopt", found.multi_setopt) &&
                        resolve(library, "curl_multi_add_handle", found.multi_add_handle) &&
                        resolve(library, "curl_multi_remove_handle", found.multi_remove_handle) &&
                        resolve(library, "curl_multi_socket_action", found.multi_socket_action) &&
                        resolve(library, "curl_multi_info_read", found.multi_info_read) &&
                        resolve(library, "curl_url", found.url) &&
                        resolve(library, "curl_url_cleanup", found.url_cleanup) &&
                        resolve(library, "curl_url_set", found.url_set) &&
                        resolve(library, "curl_url_get", found.url_get) &&
                        resolve(library, "curl_free", found.free);
  if (!complete) {
    return {};
  }
  return found;
}

// Thread-safe: the first caller loads, the others wait for it.
const CurlLibrary& curl() {
  static const CurlLibrary loaded = load_curl();
  return loaded;
}

// Option values travel as curl reads them: the option number's range gives
// the type of the one argument after it.
using AnyFunction = void (*)();

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  if (curl().global_init == nullptr) {
    return CURLE_FAILED_INIT;
  }
  return curl().global_init(flags);
}

CURL* curl_easy_init() {
  if (curl().easy_init == nullptr) {
    return nullptr;
  }
  return curl().easy_init();
}

void curl_easy_cleanup(CURL* handle) {
  if (curl().easy_cleanup != nullptr) {
    curl().easy_cleanup(handle);
  }
}

// curl declares the argument before each list of variable arguments as an
// enumeration, which is passed as an int on this ABI; clang warns that the
// C++ standard leaves va_start undefined for such a type.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int) &&
              sizeof(CURLMoption) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (curl().easy_setopt == nullptr) {
    return CURLE_FAILED_INIT;
  }
  va_list args;
  va_start(args, option);
  CURLcode result = CURLE_UNKNOWN_OPTION;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl().easy_setopt(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else if (option < CURLOPTTYPE_BLOB + 10000) {
    result = curl().easy_setopt(handle, option, va_arg(args, curl_blob*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (curl().easy_getinfo == nullptr) {
    return CURLE_FAILED_INIT;
  }
  // Every kind of information (string, long, double, list, socket, offset)
  // is written through a pointer to the caller's variable.
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return curl().easy_getinfo(handle, info, where);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  if (curl().slist_append == nullptr) {
    return nullptr;
  }
  return curl().slist_append(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().slist_free_all != nullptr) {
    curl().slist_free_all(list);
  }
}

CURLM* curl_multi_init() {
  if (curl().multi_init == nullptr) {
    return nullptr;
  }
  return curl().multi_init();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  if (curl().multi_cleanup == nullptr) {
    return CURLM_BAD_HANDLE;
  }
  return curl().multi_cleanup(multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (curl().multi_setopt == nullptr) {
    return CURLM_BAD_HANDLE;
  }
  va_list args;
  va_start(args, option);
  CURLMcode result = CURLM_UNKNOWN_OPTION;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl().multi_setopt(multi, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = curl().multi_setopt(multi, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl().multi_setopt(multi, option, va_arg(args, AnyFunction));
  } else if (static_cast<int>(option) < CURLOPTTYPE_BLOB) {  // no multi option is a blob
    result = curl().multi_setopt(multi, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  if (curl().multi_add_handle == nullptr) {
    return CURLM_BAD_HANDLE;
  }
  return curl().multi_add_handle(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  if (curl().multi_remove_handle == nullptr) {
    return CURLM_BAD_HANDLE;
  }
  return curl().multi_remove_handle(multi, handle);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  if (curl().multi_socket_action == nullptr) {
    return CURLM_BAD_HANDLE;
  }
  return curl().multi_socket_action(multi, socket, events, running);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  if (curl().multi_info_read == nullptr) {
    *queued = 0;
    return nullptr;
  }
  return curl().multi_info_read(multi, queued);
}

CURLU* curl_url() {
  if (curl().url == nullptr) {
    return nullptr;
  }
  return curl().url();
}

void curl_url_cleanup(CURLU* handle) {
  if (curl().url_cleanup != nullptr) {
    curl().url_cleanup(handle);
  }
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  if (curl().url_set == nullptr) {
    return CURLUE_BAD_HANDLE;
  }
  return curl().url_set(handle, what, part, flags);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  if (curl().url_get == nullptr) {
    return CURLUE_BAD_HANDLE;
  }
  return curl().url_get(handle, what, part, flags);
}

void curl_free(void* pointer) {
  if (curl().free != nullptr) {
    curl().free(pointer);
  }
}

}  // extern "C"
