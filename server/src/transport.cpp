#include "transport.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "nothrow.hpp"

namespace corvexis::server {

boost::asio::awaitable<void> send_close_notify(TlsStream& stream) {
  // Marked as if the client's close_notify had come already: the shutdown
  // then sends ours and ends once it is written.
  SSL* ssl = stream.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  co_await stream.async_shutdown(nothrow);
}

bool client_ended_under_tls(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  // Bytes the TLS engine holds, decrypted or not, come before any end.
  if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) {
    return false;
  }
  char byte = 0;
  const ssize_t n = ::recv(stream.next_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    return true;
  }
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace corvexis::server
