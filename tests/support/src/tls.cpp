#include "corvexis/testing/tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "loopback_acceptor.hpp"

namespace corvexis::testing {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

std::string to_pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `common_name` with `key`, signed by `issuer` with
// `issuer_key` (itself when null).
Cert new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                     long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signature");
  return cert;
}

std::string key_pem(EVP_PKEY* key) {
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string cert_pem(X509* cert) {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

TlsIdentity make_identity() {
  const Key ca_key = new_key();
  const Cert ca = new_certificate("corvexis test authority", ca_key.get(), nullptr, nullptr, 1);
  const Key key = new_key();
  const Cert cert = new_certificate("localhost", key.get(), ca.get(), ca_key.get(), 2);
  const Key other = new_key();
  static const char kPassphrase[] = "test passphrase";
  std::string encrypted = to_pem([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), kPassphrase,
                                         sizeof kPassphrase - 1, nullptr, nullptr);
  });
  return {cert_pem(ca.get()), cert_pem(cert.get()), key_pem(key.get()), key_pem(other.get()),
          std::move(encrypted)};
}

// The preface that makes a relayed connection offer h2.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

const TlsIdentity& tls_identity() {
  static const TlsIdentity identity = make_identity();
  return identity;
}

std::string client_hello(const std::string& alpn) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            SSL_CTX_free);
  check(context != nullptr, "client context");
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  check(ssl != nullptr, "client");
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned int>(alpn.size()));
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  check(length > 0, "ClientHello");
  return std::string(data, static_cast<std::size_t>(length));
}

// What the relayed connections use is declared before the acceptor, whose
// event loop destroys their suspended frames when it goes.
struct TlsRelay::State {
  net::ssl::context tls{net::ssl::context::tls_client};
  std::uint16_t server_port = 0;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> setting_up{0};
  LoopbackAcceptor acceptor{net::socket_base::max_listen_connections};
};

namespace {

// What the two directions of a relayed connection share.
struct Relayed {
  tcp::socket& client;
  net::ssl::stream<tcp::socket>& server;
  // Set when a write to the server failed: the server has gone, and what it
  // sent before is still on its way to the client.
  bool server_gone = false;
};

// The client's bytes to the server. Its end ends the TCP stream to the server
// (no close_notify); an error of its own closes both. Once the server has
// gone, what the client still sends is read and dropped, as the server's
// system would refuse it, until the client ends.
net::awaitable<void> client_to_server(Relayed& relayed) {
  std::array<char, 16 * 1024> chunk{};
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await relayed.client.async_read_some(net::buffer(chunk), nothrow);
    if (n > 0 && !relayed.server_gone) {
      auto [write_error, written] =
          co_await net::async_write(relayed.server, net::buffer(chunk.data(), n), nothrow);
      if (write_error) {
        relayed.server_gone = true;
      }
    }
    if (ec == net::error::eof) {
      relayed.server.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      relayed.server.next_layer().close(ignored);
      relayed.client.close(ignored);
      co_return;
    }
  }
}

// The server's bytes to the client. However the server ends (close_notify,
// the end of the TCP stream, or a reset), the client's stream ends once all
// the server sent has gone to it: closing the client's socket at once would
// drop what its system still holds for the client.
net::awaitable<void> server_to_client(Relayed& relayed) {
  std::array<char, 16 * 1024> chunk{};
  boost::system::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await relayed.server.async_read_some(net::buffer(chunk), nothrow);
    if (n > 0) {
      auto [write_error, written] =
          co_await net::async_write(relayed.client, net::buffer(chunk.data(), n), nothrow);
      if (write_error) {
        relayed.server.next_layer().close(ignored);
        co_return;
      }
    }
    if (ec) {
      relayed.client.shutdown(tcp::socket::shutdown_send, ignored);
      if (ec != net::error::eof && ec != net::ssl::error::stream_truncated) {
        relayed.server_gone = true;
        relayed.server.next_layer().close(ignored);
      }
      co_return;
    }
  }
}

// The ALPN list for the client's first bytes; empty while they may still
// become the preface.
std::string alpn_for(std::string_view first) {
  const std::size_t common = std::min(first.size(), kPreface.size());
  if (first.substr(0, common) != kPreface.substr(0, common)) {
    return "\x08http/1.1";
  }
  return common == kPreface.size() ? "\x02h2" : "";
}

// Counts a connection as being set up while it lives, unless paused.
class SettingUp {
 public:
  explicit SettingUp(std::atomic<std::size_t>& count) : count_(count) {}
  ~SettingUp() { pause(); }
  SettingUp(const SettingUp&) = delete;
  SettingUp& operator=(const SettingUp&) = delete;
  void pause() {
    if (counted_) {
      --count_;
      counted_ = false;
    }
  }
  void resume() {
    if (!counted_) {
      ++count_;
      counted_ = true;
    }
  }

 private:
  std::atomic<std::size_t>& count_;
  bool counted_ = true;  // the acceptor counted it
};

net::awaitable<void> relay(tcp::socket client, TlsRelay::State& state) {
  SettingUp setting_up(state.setting_up);
  const auto executor = client.get_executor();
  net::ssl::stream<tcp::socket> server(executor, state.tls);
  tcp::socket& server_socket = server.next_layer();
  auto [connect_error] = co_await server_socket.async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), state.server_port), nothrow);
  if (connect_error) {
    co_return;
  }
  std::string first;
  std::string alpn;
  std::array<char, 4096> chunk{};
  while (alpn.empty()) {
    setting_up.pause();
    auto [ec, n] = co_await client.async_read_some(net::buffer(chunk), nothrow);
    setting_up.resume();
    first.append(chunk.data(), n);
    if (ec) {
      co_return;
    }
    alpn = alpn_for(first);
  }
  SSL_set_alpn_protos(server.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                      static_cast<unsigned int>(alpn.size()));
  SSL_set_tlsext_host_name(server.native_handle(), "localhost");
  auto [handshake_error] = co_await server.async_handshake(net::ssl::stream_base::client, nothrow);
  if (handshake_error) {
    co_return;
  }
  auto [write_error, written] = co_await net::async_write(server, net::buffer(first), nothrow);
  if (write_error) {
    co_return;
  }
  setting_up.pause();
  // Both directions at once; the connection ends when both have. The other
  // direction uses this frame's sockets: its end cancels the wait for it.
  Relayed relayed{client, server};
  net::steady_timer other_ended(executor, net::steady_timer::time_point::max());
  bool ended = false;
  net::co_spawn(executor, server_to_client(relayed), [&other_ended, &ended](std::exception_ptr) {
    ended = true;
    other_ended.cancel();
  });
  co_await client_to_server(relayed);
  while (!ended) {
    co_await other_ended.async_wait(nothrow);
  }
}

}  // namespace

TlsRelay::TlsRelay(std::uint16_t server_port) : state_(std::make_unique<State>()) {
  state_->server_port = server_port;
  const std::string& ca = tls_identity().ca_certificate;
  state_->tls.add_certificate_authority(net::buffer(ca));
  state_->tls.set_verify_mode(net::ssl::verify_peer);
  state_->acceptor.start([state = state_.get()](tcp::socket client) {
    ++state->setting_up;
    ++state->accepted;
    net::co_spawn(state->acceptor.io(), relay(std::move(client), *state), net::detached);
  });
}

TlsRelay::~TlsRelay() { state_->acceptor.stop(); }

std::uint16_t TlsRelay::port() const { return state_->acceptor.port(); }

std::size_t TlsRelay::accepted() const { return state_->accepted; }

std::size_t TlsRelay::setting_up() const { return state_->setting_up; }

}  // namespace corvexis::testing
