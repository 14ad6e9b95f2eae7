#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace corvexis::server {

// Writes what the socket takes at once, without waiting, and returns the rest
// (empty when all went out), or the failure; a full send buffer is no failure.
// A loopback or idle connection almost always takes a whole answer, which
// then costs no trip through the event loop; the caller writes the rest, if
// any, asynchronously. The socket must be in non-blocking mode.
tl::expected<boost::asio::const_buffer, boost::system::error_code> send_now(
    boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer bytes);

}  // namespace corvexis::server
