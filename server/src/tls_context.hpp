#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "corvexis/server/server.hpp"
#include "corvexis/support/error.hpp"

namespace corvexis::server {

// The ALPN names the API offers, in the wire form (a length byte, the name).
inline constexpr std::string_view kAlpnH2 = "\x02h2";
inline constexpr std::string_view kAlpnHttp11 = "\x08http/1.1";

// The TLS set-up of the API port, made once at start and shared by every
// connection: TLS 1.2 and 1.3 with OpenSSL's default ciphers, the
// certificate chain and key of `files`, ALPN h2 and http/1.1. Each file is
// read whole here and never again; a file that cannot be read, that holds no
// certificate or key, or a key that does not match the certificate gives the
// text of the server's failure line, naming the file.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const TlsFiles& files);

// The protocol the server picks from the client's ALPN list (the wire form:
// names each after a length byte): h2 when offered, else http/1.1, else none.
// The name returned is a view into `offered`. A malformed list gives none.
std::optional<std::string_view> choose_application_protocol(std::string_view offered);

}  // namespace corvexis::server
