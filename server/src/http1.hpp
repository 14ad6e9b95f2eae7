#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "router.hpp"

namespace corvexis::server {

// Serves HTTP/1.1 (and HTTP/1.0) requests one after another until the client
// closes the connection. `buffer` holds the bytes already received.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket,
                                         boost::beast::flat_buffer& buffer,
                                         AnswerFunction answer_request = answer);

}  // namespace corvexis::server
