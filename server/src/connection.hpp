#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "api_access.hpp"
#include "router.hpp"

namespace corvexis::server {

// The connection preface of HTTP/2 with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class Protocol { kUndecided, kHttp1, kHttp2 };

// Which protocol the first bytes of a connection select. HTTP/1 is chosen as
// soon as the bytes differ from the preface; HTTP/2 once all of it arrived.
Protocol sniff_protocol(std::string_view first_bytes);

// Serves one accepted connection until the client leaves or breaks the
// protocol. A fault while serving it (an exception of a handler or of the
// protocol code) ends this connection alone: its socket closes and nothing
// escapes, so the server goes on serving the others.
// Requests that `access` refuses get the 401 answer whatever their route.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              AnswerFunction answer_request = answer,
                                              ApiAccess access = {});

}  // namespace corvexis::server
