#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvexis/support/error.hpp"

namespace corvexis::server {

// The paths of the PEM files that switch the API port to TLS: the
// certificate chain (the server's own certificate first) and its private key.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// What the settings say about serving, beyond the address.
struct ServeOptions {
  // When set, every request but a cross-origin preflight must carry
  // "authorization: Bearer <token>"; the others are answered 401.
  std::optional<std::string> bearer_token;
  // When set, the port speaks TLS only.
  std::optional<TlsFiles> tls;
};

// Opens the listener and serves the API until the process ends. Returns only
// when the listener cannot be opened, with the system error's text
// ("Address already in use (os error 98)"), or, with TLS files, when they
// cannot be read or do not match (checked before the listener opens).
// Connections are spread over `loops`, event loops each run by a single
// thread; without them each connection runs on a strand of the server task's
// executor.
boost::asio::awaitable<Error> run_server(boost::asio::ip::tcp::endpoint address,
                                         ServeOptions options = {},
                                         std::vector<boost::asio::any_io_executor> loops = {});

}  // namespace corvexis::server
