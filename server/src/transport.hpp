#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>
#include <type_traits>

#include "send_now.hpp"

namespace corvexis::server {

// The two streams a connection is served over: the accepted socket itself
// (clear text), or TLS on top of it. The protocol code is a template on the
// stream, so the clear-text path stays the plain socket, with no indirection.
using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

template <class Stream>
inline constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The TCP socket under the stream: closing and half-closing go there.
inline boost::asio::ip::tcp::socket& tcp_socket(PlainStream& stream) { return stream; }
inline boost::asio::ip::tcp::socket& tcp_socket(TlsStream& stream) { return stream.next_layer(); }

// Over TLS nothing goes out at once: a record is encrypted and written whole
// by the stream's own asynchronous write, which the caller makes with what
// this returns (all of it).
inline tl::expected<boost::asio::const_buffer, boost::system::error_code> send_now(
    TlsStream&, boost::asio::const_buffer bytes) {
  return bytes;
}

// Sends the TLS close_notify alert and does not wait for the client's: the
// connection is closed next, whatever the client answers. A client that does
// not read may keep this write from completing; callers bound it in time, as
// they bound the linger before a close.
boost::asio::awaitable<void> send_close_notify(TlsStream& stream);

// Whether the client has ended the TCP stream under TLS with nothing of it
// left unread: no TLS bytes held by the stream, and the socket at its end.
// A TLS read that is cancelled just as its socket read completes reports the
// cancellation and drops the end of the stream that it saw; the reactor
// tells of that end only once, so it must be looked for here.
bool client_ended_under_tls(TlsStream& stream);

}  // namespace corvexis::server
