#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvexis::server {

// What a request showed of the API's bearer token.
enum class Credentials {
  // No token is set: every request is served.
  kNotRequired,
  // A token is set and the request carries it.
  kAccepted,
  // A token is set and the request does not carry it (or carries another).
  kRefused,
};

// The "authorization" fields of one request, as the protocol layer saw them.
struct Authorization {
  // The value of the first field, if there was one.
  std::optional<std::string> value;
  // More than one field: no single credential to check.
  bool repeated = false;

  void add(std::string_view field_value) {
    if (value) {
      repeated = true;
    } else {
      value.emplace(field_value);
    }
  }
};

// Who may use the API: anyone, or only the requests that carry its bearer
// token. The token itself is not kept, only its SHA-256 digest; a presented
// token is hashed and the digests are compared in constant time, so the time
// taken tells nothing of the token, its length included.
class ApiAccess {
 public:
  // Open to anyone.
  ApiAccess() = default;
  explicit ApiAccess(std::string_view bearer_token);

  bool token_required() const { return required_; }

  // Accepted when the request has exactly one "authorization" field whose
  // value is the scheme "Bearer" in any case, one or more spaces and the
  // token, with nothing else but optional white space around the whole value
  // (RFC 9110 section 11.4, RFC 6750 section 2.1).
  Credentials check(const Authorization& authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest_of(std::string_view text);

  bool required_ = false;
  Digest digest_{};
};

}  // namespace corvexis::server
