/*
 * One non-blocking write attempt: would_block and try_again leave n at zero, so the whole buffer
 * comes back as the rest rather than an error.
 */
#include "send_now.hpp"

#include <boost/asio/error.hpp>

namespace corvexis::server {

tl::expected<boost::asio::const_buffer, boost::system::error_code> send_now(
    boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer bytes) {
  boost::system::error_code ec;
  const std::size_t n = socket.write_some(bytes, ec);
  if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
    return tl::unexpected(ec);
  }
  return bytes + n;
}

}  // namespace corvexis::server
