#include "curl_url.hpp"

#include <curl/curl.h>

#include <memory>

namespace corvexis::llm::detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// A part of the URL; none when it has no such part.
std::optional<std::string> part_of(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

// The flags with which curl reads the URL of a request, and a location that
// it follows (the client sends paths as they are).
constexpr unsigned int kRequestFlags =
    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
constexpr unsigned int kLocationFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;

}  // namespace

std::optional<CurlUrl> resolve_redirect(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kRequestFlags) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), kLocationFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> url = part_of(handle.get(), CURLUPART_URL);
  if (!url) {
    return std::nullopt;
  }
  // The next request reads that text afresh, as curl's next one does.
  UrlHandle next(curl_url());
  if (!next) {
    return std::nullopt;
  }
  CurlUrl out;
  out.url = std::move(*url);
  if (curl_url_set(next.get(), CURLUPART_URL, out.url.c_str(), kRequestFlags) != CURLUE_OK) {
    out.readable = false;
    return out;
  }
  out.scheme = part_of(next.get(), CURLUPART_SCHEME).value_or("");
  out.host = part_of(next.get(), CURLUPART_HOST).value_or("");
  out.port = part_of(next.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  out.path = part_of(next.get(), CURLUPART_PATH).value_or("/");
  out.query = part_of(next.get(), CURLUPART_QUERY);
  out.plain = !part_of(next.get(), CURLUPART_USER) && !part_of(next.get(), CURLUPART_PASSWORD) &&
              !part_of(next.get(), CURLUPART_OPTIONS) && !part_of(next.get(), CURLUPART_FRAGMENT) &&
              !part_of(next.get(), CURLUPART_ZONEID);
  return out;
}

}  // namespace corvexis::llm::detail
