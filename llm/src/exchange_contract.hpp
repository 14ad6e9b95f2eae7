#pragma once

// What both exchanges with the Ollama server share, the built-in one for
// plain addresses (direct_exchange.hpp) and the one through curl
// (curl_exchange.hpp): the request they are given, the outcome they report,
// the redirects they follow and the fields they send. The tests and the
// differential fuzz target hold both to it on the same answers.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvexis::llm::detail {

// Redirects followed in a row; one more fails the exchange.
constexpr long kMaxRedirects = 10;

// The answers that are followed when they carry a location: curl follows
// every 3xx answer that does (a POST stays a POST but after 301, 302, 303).
constexpr bool is_followed_redirect(int status) { return status >= 300 && status <= 399; }

// Answers that have no body: curl takes no length, transfer coding or
// content coding from their heads.
constexpr bool is_bodyless_status(int status) {
  return status < 200 || status == 204 || status == 304;
}

// A final answer that fails the exchange; its body is not read.
constexpr bool is_error_status(int status) { return status >= 400 && status <= 599; }

// The request's own fields, in the order sent, after the host and any
// credentials and before the body's length (each without its line end).
constexpr std::array<const char*, 2> kFixedFields = {"content-type: application/json",
                                                     "accept: */*"};

struct HttpRequest {
  std::string url;                      // without user information
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
  std::string body;  // sent as application/json
  bool get = false;  // a GET without a body instead of a POST
  long max_redirects = kMaxRedirects;
  bool http10 = false;   // the request in HTTP/1.0 (a server before it answered so)
  std::string proxy;     // "" for a direct connection
  std::string no_proxy;  // hosts reached directly despite `proxy`
};

struct HttpOutcome {
  enum class Kind {
    kAnswered,          // a final answer outside 400-599, body read whole
    kErrorStatus,       // a final answer from 400 to 599, body not read
    kTooManyRedirects,  // the redirect limit was reached
    kFailedBeforeHead,  // no final answer head arrived
    kFailedInBody,      // the final head arrived, its body did not
    kCancelled,         // the caller abandoned the exchange
    kNotSetUp,          // curl could not set up a multi handle
  };
  Kind kind = Kind::kFailedBeforeHead;
  int status = 0;
  std::optional<std::string> reason;  // the phrase of the final status line, as sent
  std::string body;
  long redirects = 0;
  std::string last_url;  // the URL of the last request made (curl's form)
};

}  // namespace corvexis::llm::detail
