#include "tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <string>
#include <utility>

#include "corvexis/support/file.hpp"

namespace corvexis::server {
namespace {

namespace ssl = boost::asio::ssl;

// Certificate and key files are small; this keeps a path that names a device
// or a huge file from being read without end.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

std::string quoted(std::string_view what, const std::string& path) {
  return std::string(what) + " \"" + path + "\"";
}

// The whole file, or the failure's text.
Result<std::string> read_file(std::string_view what, const std::string& path) {
  auto bytes = read_whole_file(path, kMaxFileBytes);
  if (!bytes) {
    return fail(quoted(what, path) + ": " +
                (bytes.error() == EFBIG ? "larger than " + std::to_string(kMaxFileBytes) + " bytes"
                                        : os_error_text(bytes.error())));
  }
  return std::move(*bytes);
}

// OpenSSL's reason for the last failure on this thread, the queue emptied.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown TLS library error";
}

// An encrypted key cannot be used: the server asks nobody for a passphrase
// (OpenSSL's default would ask on the terminal).
int no_passphrase(char*, int, int, void*) { return 0; }

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned int in_length, void*) {
  const std::optional<std::string_view> chosen =
      choose_application_protocol(std::string_view(reinterpret_cast<const char*>(in), in_length));
  if (!chosen) {
    // No protocol of ours offered: the handshake goes on without ALPN, and
    // the first bytes choose, as in clear text.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = reinterpret_cast<const unsigned char*>(chosen->data());
  *out_length = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::optional<std::string_view> choose_application_protocol(std::string_view offered) {
  std::optional<std::string_view> http11;
  while (!offered.empty()) {
    const std::size_t length = static_cast<unsigned char>(offered.front());
    if (length == 0 || length + 1 > offered.size()) {
      return std::nullopt;
    }
    const std::string_view name = offered.substr(1, length);
    if (name == kAlpnH2.substr(1)) {
      return name;
    }
    if (name == kAlpnHttp11.substr(1)) {
      http11 = name;
    }
    offered.remove_prefix(length + 1);
  }
  return http11;
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsFiles& files) {
  auto certificate = read_file("TLS certificate", files.certificate);
  if (!certificate) {
    return tl::unexpected(std::move(certificate.error()));
  }
  auto key_bytes = read_file("TLS key", files.key);
  if (!key_bytes) {
    return tl::unexpected(std::move(key_bytes.error()));
  }
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_default_passwd_cb(native, no_passphrase);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail("TLS set-up: " + openssl_reason());
  }
  // Resumption by tickets only, which the client keeps: the server holds no
  // session of a client once its connection has ended.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);

  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(*certificate), ec);
  if (ec) {
    ERR_clear_error();
    return fail(quoted("TLS certificate", files.certificate) + ": no certificate in PEM form");
  }
  const std::unique_ptr<BIO, BioDeleter> key_source(
      BIO_new_mem_buf(key_bytes->data(), static_cast<int>(key_bytes->size())));
  if (key_source == nullptr) {
    return fail("TLS set-up: " + openssl_reason());
  }
  const std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(key_source.get(), nullptr, no_passphrase, nullptr));
  if (key == nullptr) {
    ERR_clear_error();
    // OpenSSL's reasons here name its decoders, not the file's fault.
    return fail(quoted("TLS key", files.key) +
                ": no private key in PEM form (an encrypted key cannot be used)");
  }
  X509* leaf = SSL_CTX_get0_certificate(native);
  if (leaf == nullptr || X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return fail(quoted("TLS key", files.key) + " does not match " +
                quoted("TLS certificate", files.certificate));
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    return fail(quoted("TLS key", files.key) + ": " + openssl_reason());
  }
  SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);
  return context;
}

}  // namespace corvexis::server
