#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api_access.hpp"
#include "router.hpp"

namespace corvexis::server {

// Serves HTTP/2 with prior knowledge, every stream a request of its own,
// served at the same time. `buffer` holds the bytes already received, the
// connection preface first (or nothing yet, when ALPN chose HTTP/2). A stream
// that `access` refuses is answered from its head, and its body dropped.
// `Stream` is the socket or TLS over it (transport.hpp); both are
// instantiated in http2.cpp.
template <class Stream>
boost::asio::awaitable<void> serve_http2(Stream& socket, boost::beast::flat_buffer& buffer,
                                         AnswerFunction answer_request = answer,
                                         ApiAccess access = {});

}  // namespace corvexis::server
