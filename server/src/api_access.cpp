#include "api_access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "corvexis/support/text.hpp"

namespace corvexis::server {
namespace {

constexpr std::string_view kScheme = "Bearer";

// The credentials of a "Bearer" value: what follows the scheme and the
// spaces after it; none when the scheme is another or nothing follows.
std::optional<std::string_view> bearer_credentials(std::string_view value) {
  value = text::trim_spaces_and_tabs(value);
  if (!text::starts_with_ignoring_ascii_case(value, kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = value.substr(kScheme.size());
  // The scheme ends at a space: "Bearerx" is another scheme.
  if (rest.empty() || rest.front() != ' ') {
    return std::nullopt;
  }
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  return rest;
}

}  // namespace

ApiAccess::ApiAccess(std::string_view bearer_token)
    : required_(true), digest_(digest_of(bearer_token)) {}

ApiAccess::Digest ApiAccess::digest_of(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    // Without a digest no request could be checked: the connection ends.
    throw std::runtime_error("SHA-256 is not available");
  }
  return digest;
}

Credentials ApiAccess::check(const Authorization& authorization) const {
  if (!required_) {
    return Credentials::kNotRequired;
  }
  // Every request that is checked hashes what it presented (an empty text
  // when it presented nothing usable) and compares the whole digest.
  const std::optional<std::string_view> presented = authorization.value && !authorization.repeated
                                                        ? bearer_credentials(*authorization.value)
                                                        : std::nullopt;
  const Digest digest = digest_of(presented.value_or(std::string_view()));
  const bool same = CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
  return same && presented ? Credentials::kAccepted : Credentials::kRefused;
}

}  // namespace corvexis::server
