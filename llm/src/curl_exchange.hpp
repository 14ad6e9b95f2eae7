#pragma once

// One HTTP exchange through libcurl's multi-socket interface, driven by Asio.
// curl opens and closes its own sockets; they are watched through a private
// epoll set, so no descriptor number is ever acted on after curl let go of it.
// Every call into curl runs on one strand per multi handle.

#include <boost/asio/awaitable.hpp>

#include "exchange_contract.hpp"

namespace corvexis::llm::detail {

// Initialises libcurl once for the process; false when it cannot be set up.
bool curl_ready();

// Runs the exchange on the multi handle of the caller's execution context and
// completes on the caller's executor. Cancelling the awaiting coroutine (or
// destroying the execution context) drops the request and closes its
// connection; the outcome is then `cancelled`.
boost::asio::awaitable<HttpOutcome> perform(HttpRequest request);

}  // namespace corvexis::llm::detail
