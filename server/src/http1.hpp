#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api_access.hpp"
#include "body_budget.hpp"
#include "router.hpp"

namespace corvexis::server {

// Serves HTTP/1.1 (and HTTP/1.0) requests one after another until the client
// closes the connection. `buffer` holds the bytes already received. Request
// bodies take room in `budget` past their free share. A request that `access`
// refuses is answered from its head: its body is not read. `Stream` is the
// socket or TLS over it (transport.hpp); both are instantiated in http1.cpp.
template <class Stream>
boost::asio::awaitable<void> serve_http1(Stream& socket, boost::beast::flat_buffer& buffer,
                                         AnswerFunction answer_request = answer,
                                         BodyBudget& budget = BodyBudget::process(),
                                         ApiAccess access = {});

}  // namespace corvexis::server
