#pragma once

// One HTTP exchange through libcurl's multi-socket interface, driven by Asio.
// curl opens and closes its own sockets; they are watched through a private
// epoll set, so no descriptor number is ever acted on after curl let go of it.
// Every call into curl runs on one strand per multi handle.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace corvexis::llm::detail {

// Initialises libcurl once for the process; false when it cannot be set up.
bool curl_ready();

// Redirects followed in a row; one more fails the exchange.
constexpr long kMaxRedirects = 10;

// The answers that are followed when they carry a location: curl follows
// every 3xx answer that does (a POST stays a POST but after 301, 302, 303).
constexpr bool is_followed_redirect(int status) { return status >= 300 && status <= 399; }

struct HttpRequest {
  std::string url;                      // without user information
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
  std::string body;      // sent as application/json
  bool get = false;      // a GET without a body instead of a POST
  long max_redirects = kMaxRedirects;
  bool http10 = false;   // the request in HTTP/1.0 (a server before it answered so)
  std::string proxy;     // "" for a direct connection
  std::string no_proxy;  // hosts reached directly despite `proxy`
};

struct HttpOutcome {
  enum class Kind {
    answered,            // a final answer outside 400-599, body read whole
    error_status,        // a final answer from 400 to 599, body not read
    too_many_redirects,  // the redirect limit was reached
    failed_before_head,  // no final answer head arrived
    failed_in_body,      // the final head arrived, its body did not
    cancelled,           // the caller abandoned the exchange
    not_set_up,          // curl could not set up a multi handle
  };
  Kind kind = Kind::failed_before_head;
  int status = 0;
  std::optional<std::string> reason;  // the phrase of the final status line, as sent
  std::string body;
  long redirects = 0;
  std::string last_url;  // the URL of the last request made (curl's form)
};

// Runs the exchange on the multi handle of the caller's execution context and
// completes on the caller's executor. Cancelling the awaiting coroutine (or
// destroying the execution context) drops the request and closes its
// connection; the outcome is then `cancelled`.
boost::asio::awaitable<HttpOutcome> perform(HttpRequest request);

}  // namespace corvexis::llm::detail
