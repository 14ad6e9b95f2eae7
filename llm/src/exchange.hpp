#pragma once

// The exchange with the Ollama server, and the one place that chooses its
// path: the built-in exchange (direct_exchange.hpp) for a plain http URL
// whose host is an IP address and which no proxy serves, curl
// (curl_exchange.hpp) for the rest. Both keep to exchange_contract.hpp.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "exchange_contract.hpp"

namespace corvexis::url {
class Url;
}

namespace corvexis::llm::detail {

// Whether an exchange for `url` through `proxy` (none when empty) goes
// without curl; always false after use_curl_only(true).
bool goes_direct(const url::Url& url, std::string_view proxy);

// For tests: sends every exchange through curl, or lets plain ones go direct
// again.
void use_curl_only(bool only);

// Performs the exchange for `url`, the URL of `request`, on the path chosen
// by goes_direct. Not a coroutine of its own: the caller awaits the path's.
// The direct path reads `request` until the exchange ends, so it must outlive
// the awaiting; the curl path takes it over. Cancelling the awaiting
// coroutine closes the connection; the outcome is then `cancelled`.
boost::asio::awaitable<HttpOutcome> exchange(const url::Url& url, HttpRequest& request);

}  // namespace corvexis::llm::detail
