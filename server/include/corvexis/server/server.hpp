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

// Opens the listener and serves the API until the process ends. Returns only
// when the listener cannot be opened, with the system error's text
// ("Address already in use (os error 98)"), or, with `tls`, when its files
// cannot be read or do not match (checked before the listener opens).
// Connections are spread over `loops`, event loops each run by a single
// thread; without them each connection runs on a strand of the server task's
// executor. With `tls` the port speaks TLS only.
boost::asio::awaitable<Error> run_server(boost::asio::ip::tcp::endpoint address,
                                         std::vector<boost::asio::any_io_executor> loops = {},
                                         std::optional<TlsFiles> tls = std::nullopt);

}  // namespace corvexis::server
