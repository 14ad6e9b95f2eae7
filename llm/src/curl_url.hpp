#pragma once

// Redirect locations as curl resolves them. Both exchanges follow a redirect
// to the URL that curl's own parser makes of its location, so that they
// request the same URLs and name the same ones in failure texts.

#include <optional>
#include <string>

namespace corvexis::llm::detail {

// A URL as curl holds it, with the parts that a request is made of.
struct CurlUrl {
  std::string url;  // the whole URL, curl's form
  std::string scheme;
  std::string host;  // an IPv6 address in brackets
  std::string port;  // always given (the scheme's default when the URL has none)
  std::string path;
  std::optional<std::string> query;
  bool plain = true;  // neither user information, options, fragment nor zone
  // Whether a request can be made to it: curl follows some locations to a
  // URL that its next request then fails to read (a space in the fragment),
  // and the chain ends there, naming that URL. Only `url` is set otherwise.
  bool readable = true;
};

// `location` (the value of a Location field) resolved against `base`, the
// URL of the request it answers, as curl resolves it; none when curl cannot
// make a URL of it (and does not follow it), or cannot be loaded.
std::optional<CurlUrl> resolve_redirect(const std::string& base, const std::string& location);

}  // namespace corvexis::llm::detail
