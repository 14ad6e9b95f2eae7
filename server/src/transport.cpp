#include "transport.hpp"

#include <openssl/ssl.h>

#include "nothrow.hpp"

namespace corvexis::server {

boost::asio::awaitable<void> send_close_notify(TlsStream& stream) {
  // Marked as if the client's close_notify had come already: the shutdown
  // then sends ours and ends once it is written.
  SSL* ssl = stream.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  co_await stream.async_shutdown(nothrow);
}

}  // namespace corvexis::server
