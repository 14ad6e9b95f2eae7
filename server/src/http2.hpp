#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api_access.hpp"
#include "router.hpp"

namespace corvexis::server {

// Serves HTTP/2 with prior knowledge, every stream a request of its own,
// served at the same time. `buffer` holds the bytes already received, the
// connection preface first. A stream that `access` refuses is answered from
// its head, and its body dropped.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket,
                                         boost::beast::flat_buffer& buffer,
                                         AnswerFunction answer_request = answer,
                                         ApiAccess access = {});

}  // namespace corvexis::server
