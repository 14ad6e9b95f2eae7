#pragma once

// The exchange without curl for a plain http URL whose host is an IP address
// and which no proxy serves: one fresh connection opened by this coroutine on
// the caller's executor, the request written in one go, the answer read as it
// arrives. It sends the bytes curl would send and reports the same outcomes.
// A redirect to a URL it does not serve hands the rest of the chain to curl.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "exchange_contract.hpp"

namespace corvexis::url {
class Url;
}

namespace corvexis::llm::detail {

// Whether the built-in exchange can serve `url`: plain http to an IP
// address, written as curl would request it.
bool reaches_directly(const url::Url& url);

// The request line and headers that curl writes for a request to `path` and
// `query` ("?" included, or empty) at `host` (the host field): a POST with
// the body's length, or a GET without a body.
std::string request_head(std::string_view path, std::string_view query, std::string_view host,
                         const HttpRequest& request, bool get, bool credentials);
// The same in HTTP/1.0 when `http10`, as curl makes its requests once a
// server has answered in HTTP/1.0.
std::string request_head(std::string_view path, std::string_view query, std::string_view host,
                         const HttpRequest& request, bool get, bool credentials, bool http10);

// Performs the exchange for `url` (where reaches_directly holds and no
// proxy serves it), following
// redirects; `request` stays the caller's. Cancelling the awaiting coroutine
// closes the connection; the outcome is then `cancelled`.
boost::asio::awaitable<HttpOutcome> perform_direct(const url::Url& url, const HttpRequest& request);

}  // namespace corvexis::llm::detail
