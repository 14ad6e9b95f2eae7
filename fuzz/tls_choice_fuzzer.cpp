// The API port with TLS on: what a client sends before and after the
// handshake, served through the same connection code as a socket (one end of
// a socket pair). The first byte chooses the client:
//   bit 0 clear: the bytes go out as they are (a ClientHello, clear text, an
//     HTTP/2 preface, anything); nothing but TLS records may come back;
//   bit 0 set: an OpenSSL client completes a handshake first (TLS 1.2 when
//     bit 1 is set, else 1.3), offering the ALPN list of the next byte's
//     length that follows it, then sends the rest as application data, so
//     that the ALPN choice and the first bytes choose the protocol.
// Either way the client then ends its side, and the server must end the
// connection within bounded work, with no exception escaping.
//
// No settings are loaded, so every chat turn fails at once without any I/O.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "corvexis/support/faults.hpp"
#include "tls_context.hpp"

namespace {

namespace net = boost::asio;

constexpr int kIdleRounds = 8;
constexpr std::size_t kMaxRounds = 200'000;

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

std::string to_pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

void write_file(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// The server's TLS set-up, from a self-signed certificate made once.
std::shared_ptr<net::ssl::context> server_context() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  check(key != nullptr && cert != nullptr);
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  check(X509_sign(cert, key, EVP_sha256()) > 0);
  char folder[] = "/tmp/corvexis-tls-fuzz-XXXXXX";
  check(::mkdtemp(folder) != nullptr);
  const std::string dir = folder;
  const corvexis::server::TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  write_file(files.certificate, to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }));
  write_file(files.key, to_pem([&](BIO* bio) {
               return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
             }));
  X509_free(cert);
  EVP_PKEY_free(key);
  auto context = corvexis::server::make_tls_context(files);
  ::unlink(files.certificate.c_str());
  ::unlink(files.key.c_str());
  ::rmdir(dir.c_str());
  check(context.has_value());
  return *context;
}

const std::shared_ptr<net::ssl::context>& tls() {
  static const std::shared_ptr<net::ssl::context> context = server_context();
  return context;
}

// The client's side: raw bytes, or a TLS client over memory BIOs whose
// records go through the socket.
class Client {
 public:
  Client(int fd, std::string_view input) : fd_(fd) {
    if (input.empty() || (input[0] & 1) == 0) {
      raw_ = std::string(input.substr(input.empty() ? 0 : 1));
      return;
    }
    const bool tls12 = (input[0] & 2) != 0;
    input.remove_prefix(1);
    std::string_view alpn;
    if (!input.empty()) {
      const std::size_t length =
          std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
      alpn = input.substr(1, length);
      input.remove_prefix(1 + length);
    }
    application_ = std::string(input);
    context_ = SSL_CTX_new(TLS_client_method());
    check(context_ != nullptr);
    SSL_CTX_set_max_proto_version(context_, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    ssl_ = SSL_new(context_);
    check(ssl_ != nullptr);
    if (!alpn.empty()) {
      // A list OpenSSL refuses leaves the client without ALPN.
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned int>(alpn.size()));
    }
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
    if (context_ != nullptr) {
      SSL_CTX_free(context_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes bytes the server sent.
  void received(std::string_view bytes) {
    if (ssl_ == nullptr) {
      // Only TLS records may come back to a client that sent anything.
      for (char c : bytes) {
        raw_reply_.push_back(c);
      }
      return;
    }
    BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  // Moves the client on; true when something happened.
  bool step() {
    bool progress = false;
    if (ssl_ != nullptr && !failed_) {
      if (!SSL_is_init_finished(ssl_)) {
        const int r = SSL_do_handshake(ssl_);
        if (r <= 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
          failed_ = true;
        }
      }
      if (SSL_is_init_finished(ssl_)) {
        if (!application_.empty()) {
          const int n = SSL_write(ssl_, application_.data(), static_cast<int>(application_.size()));
          if (n > 0) {
            application_.erase(0, static_cast<std::size_t>(n));
            progress = true;
          } else {
            failed_ = true;
          }
        }
        char plain[16384];
        while (SSL_read(ssl_, plain, sizeof plain) > 0) {
          progress = true;
        }
      }
      char* data = nullptr;
      const long length = BIO_get_mem_data(out_, &data);
      if (length > 0) {
        raw_.append(data, static_cast<std::size_t>(length));
        BIO_reset(out_);
        progress = true;
      }
    }
    if (!raw_.empty()) {
      const ssize_t n = ::send(fd_, raw_.data(), raw_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        raw_.erase(0, static_cast<std::size_t>(n));
        progress = true;
      } else if (errno != EAGAIN) {
        // The server has closed its end: the rest is never read.
        raw_.clear();
        failed_ = true;
      }
    }
    return progress;
  }

  // Whether the client has sent all it will.
  bool done() const {
    if (!raw_.empty()) {
      return false;
    }
    return ssl_ == nullptr || failed_ || (SSL_is_init_finished(ssl_) && application_.empty());
  }

  // What came back to a client that sent raw bytes: TLS records only.
  void check_raw_reply() const {
    std::string_view rest = raw_reply_;
    while (rest.size() >= 5) {
      // Only the record type is checked: an alert that refuses a hello
      // carries the version that hello named, whatever it was.
      const auto type = static_cast<unsigned char>(rest[0]);
      check(type >= 20 && type <= 23);
      const std::size_t length =
          static_cast<unsigned char>(rest[3]) << 8 | static_cast<unsigned char>(rest[4]);
      if (rest.size() < 5 + length) {
        break;
      }
      rest.remove_prefix(5 + length);
    }
  }

 private:
  int fd_;
  std::string raw_;
  std::string raw_reply_;
  std::string application_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool failed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::shared_ptr<net::ssl::context>& context = tls();

  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0);
  const int client_fd = ends[1];
  net::io_context io;
  bool finished = false;
  {
    net::ip::tcp::socket server(io);
    server.assign(net::ip::tcp::v4(), ends[0]);
    // serve_tls_connection records a fault rather than letting it escape; a
    // recorded fault counts as a finding too (see below).
    net::co_spawn(io, corvexis::server::serve_tls_connection(std::move(server), context),
                  [&finished](std::exception_ptr error) {
                    finished = true;
                    if (error) {
                      std::rethrow_exception(error);
                    }
                  });
  }

  Client client(client_fd, input);
  bool shut = false;
  bool closed = false;
  int idle = 0;
  for (std::size_t round = 0; !finished || !closed; ++round) {
    check(round < kMaxRounds);
    bool progress = client.step();
    if (client.done() && !shut) {
      ::shutdown(client_fd, SHUT_WR);
      shut = true;
      progress = true;
    }
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(client_fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        client.received(std::string_view(chunk, static_cast<std::size_t>(n)));
        progress = true;
        continue;
      }
      if (n == 0 || errno != EAGAIN) {
        closed = true;
      }
      break;
    }
    if (io.poll() > 0) {
      progress = true;
    }
    // Once the client has sent everything, the server must end the
    // connection without waiting for anything else.
    idle = progress ? 0 : idle + 1;
    check(!shut || idle < kIdleRounds);
    check(shut || static_cast<std::size_t>(idle) < kMaxRounds);
  }
  ::close(client_fd);
  client.check_raw_reply();
  // No fault may have ended the connection or any of its requests.
  for (const auto site : {corvexis::FaultSite::kConnection, corvexis::FaultSite::kHttp2Callback,
                          corvexis::FaultSite::kRequestHandler}) {
    check(corvexis::reported_faults(site).count == 0);
  }
  return 0;
}
