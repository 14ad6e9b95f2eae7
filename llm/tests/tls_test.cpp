// https exchanges against a loopback TLS server whose certificate comes from
// an authority made by the test process: trusted only through OpenSSL's
// SSL_CERT_FILE or SSL_CERT_DIR.

#include "corvexis/testing/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvexis/llm/ollama_client.hpp"

namespace corvexis::llm {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
// Makes an awaited operation yield its error code in a tuple instead of throwing, so that serve
// can go on to the next connection after a failure.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

using testing::tls_identity;
using testing::TlsIdentity;

// The name OpenSSL looks a trusted certificate up by in a directory: the hash
// of its subject, then ".0".
std::string hashed_name(const std::string& certificate) {
  // The BIO reads the string's bytes in place, so it is freed before the string can go.
  BIO* bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[32];
  // Eight hex digits, padded with zeros: a hash of 0x1a2b gives "00001a2b.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// Answers every request with one chat answer, over TLS, then closes.
class TlsServer {
 public:
  explicit TlsServer(const TlsIdentity& identity) : tls_(net::ssl::context::tls_server) {
    tls_.use_certificate_chain(net::buffer(identity.certificate));
    tls_.use_private_key(net::buffer(identity.key), net::ssl::context::pem);
    // Port 0 lets the system pick a free port; port_ reads it back after the bind for base_url.
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    // Listening starts before the constructor returns, so a client may connect at once, even if
    // the thread has not reached its first accept.
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run returns immediately when it has no work.
    net::co_spawn(io_, serve(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // serve waits for connections without end, so run has to be stopped from outside. The join
    // then keeps the thread from using members that are being destroyed.
    io_.stop();
    thread_.join();
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one connection at a time. A client that rejects the certificate shows up as a failed
  // handshake or a failed read; either drops that connection and goes back to accepting.
  net::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
      if (ec) {
        co_return;
      }
      net::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      auto [handshake_ec] = co_await stream.async_handshake(net::ssl::stream_base::server, nothrow);
      if (handshake_ec) {
        continue;
      }
      std::string request;
      // Reads until the blank line that ends the headers. The answer is fixed, so a request body
      // is neither waited for nor looked at.
      auto [read_ec, n] =
          co_await net::async_read_until(stream, net::dynamic_buffer(request), "\r\n\r\n", nothrow);
      if (read_ec) {
        continue;
      }
      // The stated length must equal the JSON's size: {"response":"tls"} is 18 bytes.
      std::string_view answer =
          "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 18\r\n"
          "connection: close\r\n\r\n{\"response\":\"tls\"}";
      co_await net::async_write(stream, net::buffer(answer), nothrow);
      co_await stream.async_shutdown(nothrow);
    }
  }

  // Declared before the acceptor that is bound to it, and so destroyed after it.
  net::io_context io_;
  net::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings inherited from the caller's environment could change which roots are trusted or
    // send the request through a proxy.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    // mkdtemp fills in the X's in place, so this must be a writable array, and dir_ copies it only
    // afterwards.
    char pattern[] = "/tmp/corvexis-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is used.
    std::ofstream(path) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

// Runs one chat request on its own event loop and turns either outcome into text, so a test can
// compare a reply and an error in the same way.
std::string exchange(const std::string& base_url) {
  net::io_context io;
  // Still the result if the 20 seconds run out before the request ends.
  std::string outcome = "(unfinished)";
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto client = OllamaClient::create(base_url, "m");
        auto answer = co_await client->send_chat({});
        outcome = answer ? answer->reply_text().value_or("(no text)") : answer.error().message;
      },
      net::detached);
  io.run_for(std::chrono::seconds(20));
  return outcome;
}

// No variable names the test authority here. The expected message holds the request's URL but no
// certificate detail.
TEST_F(TlsTest, UntrustedCertificateFailsTheExchange) {
  TlsServer server(tls_identity());
  EXPECT_EQ(exchange(server.base_url()),
            "HTTP Error: error sending request for url (" + server.base_url() + "/api/chat)");
}

TEST_F(TlsTest, SslCertFileAddsATrustedRoot) {
  TlsServer server(tls_identity());
  // Set before exchange creates its client. The file holds the authority's certificate, not the
  // server's own, so trust has to come through the chain.
  setenv("SSL_CERT_FILE", write("roots.pem", tls_identity().ca_certificate).c_str(), 1);
  EXPECT_EQ(exchange(server.base_url()), "tls");
}

TEST_F(TlsTest, SslCertDirAddsATrustedRoot) {
  TlsServer server(tls_identity());
  // The file name matters here: OpenSSL looks in the directory for the hashed name and would pass
  // over "roots.pem".
  write(hashed_name(tls_identity().ca_certificate), tls_identity().ca_certificate);
  setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  EXPECT_EQ(exchange(server.base_url()), "tls");
}

}  // namespace
}  // namespace corvexis::llm
