#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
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

// Which protocol the name that ALPN agreed on selects: "h2" HTTP/2,
// "http/1.1" HTTP/1; none (empty) leaves the choice to the first bytes, as
// in clear text.
Protocol protocol_of_alpn(std::string_view agreed);

// Serves one accepted connection until the client leaves or breaks the
// protocol. A fault while serving it (an exception of a handler or of the
// protocol code) ends this connection alone: its socket closes and nothing
// escapes, so the server goes on serving the others.
// Requests that `access` refuses get the 401 answer whatever their route.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              AnswerFunction answer_request = answer,
                                              ApiAccess access = {});

// Serves one accepted connection over TLS: the handshake with `tls`, then
// the protocol that ALPN chose (or, without ALPN, the first bytes), as
// serve_connection does. A failed handshake, clear text included, closes the
// connection.
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  AnswerFunction answer_request = answer,
                                                  ApiAccess access = {});

}  // namespace corvexis::server
