// The API over TLS, from the test path: curl and nghttp by ALPN, files that
// keep the port closed, clear text refused, handshakes cut at every byte and
// one that never ends while others are served.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/tls.hpp"

namespace corvexis::e2e {
namespace {

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kNghttp = "/usr/bin/nghttp";

// The program with the API over TLS and the test authority's certificate in
// its directory, for the clients.
class TlsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_ = std::make_unique<ApiProgram>(no_ollama_url(), Transport::kTls);
    ASSERT_TRUE(program_->wait_listening()) << program_->process().err();
    ca_file_ = program_->ca_file();
  }
  static void TearDownTestSuite() { program_.reset(); }

  static std::string url(std::string_view host, std::string_view target) {
    return "https://" + std::string(host) + ":" + std::to_string(program_->api_port()) +
           std::string(target);
  }

  // curl with the test authority as its only trusted root; the answer's
  // head and body, then the HTTP version curl used on the last line.
  static testing::RunResult curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"--silent",   "--show-error", "--include",
                                    "--max-time", "10",           "--cacert",
                                    ca_file_,     "--write-out",  "\n%{http_version}"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run({.program = kCurl, .args = all}, "", 20s);
  }

  static inline std::unique_ptr<ApiProgram> program_;
  static inline std::string ca_file_;
};

TEST_F(TlsApi, CurlGetsBothProtocolsByAlpn) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view status_line;
    std::string_view version;
  };
  const Case cases[] = {
      {"HTTP/1.1 by ALPN", {"--http1.1", url("127.0.0.1", "/ping")}, "HTTP/1.1 200 OK", "1.1"},
      {"h2 by ALPN", {"--http2", url("127.0.0.1", "/ping")}, "HTTP/2 200", "2"},
      {"h2 by name", {"--http2", url("localhost", "/ping")}, "HTTP/2 200", "2"},
      {"TLS 1.2 only",
       {"--http2", "--tls-max", "1.2", url("127.0.0.1", "/ping")},
       "HTTP/2 200",
       "2"},
      {"TLS 1.3", {"--http1.1", "--tlsv1.3", url("127.0.0.1", "/ping")}, "HTTP/1.1 200 OK", "1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::RunResult result = curl(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(std::string(c.status_line) + " \r\n") ||
                result.out.starts_with(std::string(c.status_line) + "\r\n"))
        << result.out;
    EXPECT_NE(result.out.find("\r\n\r\n" + std::string(kPingBody) + "\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(result.out.ends_with("\n" + std::string(c.version))) << result.out;
    EXPECT_NE(result.out.find("access-control-allow-origin: *"), std::string::npos);
  }
}

TEST_F(TlsApi, ChatAndFallbacksAnswerAsInClearText) {
  for (const std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    const testing::RunResult chat =
        curl({version, "--header", "content-type: application/json", "--data-binary",
              R"({"message":"hi"})", url("127.0.0.1", "/chat")});
    ASSERT_EQ(chat.status, 0) << chat.err;
    EXPECT_NE(chat.out.find(R"({"reply":"Error: Agent execution failed: LLM error: )"),
              std::string::npos)
        << chat.out;
    const testing::RunResult missing = curl({version, url("127.0.0.1", "/nothing")});
    ASSERT_EQ(missing.status, 0) << missing.err;
    EXPECT_NE(missing.out.find(" 404"), std::string::npos) << missing.out;
    const testing::RunResult preflight =
        curl({version, "--request", "OPTIONS", url("127.0.0.1", "/chat")});
    ASSERT_EQ(preflight.status, 0) << preflight.err;
    EXPECT_NE(preflight.out.find("allow: POST"), std::string::npos) << preflight.out;
  }
}

TEST_F(TlsApi, NghttpGetsH2ByAlpn) {
  const testing::RunResult result =
      testing::run({.program = kNghttp, .args = {"--verbose", url("127.0.0.1", "/ping")}}, "", 20s);
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  EXPECT_NE(result.out.find("The negotiated protocol: h2"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(":status: 200"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(kPingBody), std::string::npos) << result.out;
}

TEST_F(TlsApi, ClearTextIsRefusedWithTheConnectionClosed) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const Case cases[] = {
      {"an HTTP/1.1 request", "GET /ping HTTP/1.1\r\nhost: x\r\n\r\n"},
      {"an HTTP/1.0 request", "GET /ping HTTP/1.0\r\n\r\n"},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      {"empty lines", "\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(program_->api_port());
    connection.send(c.bytes);
    bool closed = false;
    const std::string answer = connection.read_to_end(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  }
  EXPECT_EQ(curl({"--http1.1", url("127.0.0.1", "/ping")}).status, 0);
}

TEST_F(TlsApi, TheServerSettingsGoOutInOneRecordWithTheirAcknowledgement) {
  // The client's preface and SETTINGS in one record: the server's SETTINGS,
  // its connection WINDOW_UPDATE and the acknowledgement of the client's
  // SETTINGS come back together in the first record of data.
  RawConnection connection(program_->api_port());
  // A deadline for every read below, not a wait for anything.
  const timeval deadline{10, 0};
  ASSERT_EQ(::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline), 0);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  const unsigned char alpn[] = "\x02h2";
  ASSERT_EQ(SSL_CTX_set_alpn_protos(context.get(), alpn, sizeof alpn - 1), 0);
  const std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
  ASSERT_NE(tls, nullptr);
  ASSERT_EQ(SSL_set_fd(tls.get(), connection.fd()), 1);
  ASSERT_EQ(SSL_connect(tls.get()), 1);
  const std::string hello =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_EQ(SSL_write(tls.get(), hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  // One read takes one record.
  std::string record(16384, '\0');
  const int n = SSL_read(tls.get(), record.data(), static_cast<int>(record.size()));
  ASSERT_GT(n, 0);
  record.resize(static_cast<std::size_t>(n));
  // Each frame as its type and flags.
  std::vector<std::pair<int, int>> frames;
  for (std::size_t at = 0; at + 9 <= record.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(record[at + i]); };
    frames.emplace_back(byte(3), byte(4));
    at += 9 + (std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2));
  }
  const std::vector<std::pair<int, int>> expected = {{0x4, 0}, {0x8, 0}, {0x4, 0x1}};
  EXPECT_EQ(frames, expected);
}

TEST_F(TlsApi, AHandshakeCutAtEveryByteEndsItsConnectionAlone) {
  // Every prefix of a real ClientHello, the client's end of sending after it:
  // each connection ends (the server closes it) and nothing else is touched.
  const std::string hello = testing::client_hello();
  ASSERT_GT(hello.size(), 100u);
  for (std::size_t length = 0; length < hello.size(); ++length) {
    SCOPED_TRACE(length);
    RawConnection connection(program_->api_port());
    connection.send(std::string_view(hello).substr(0, length));
    connection.shutdown_write();
    bool closed = false;
    const std::string answer = connection.read_to_end(&closed);
    ASSERT_TRUE(closed) << "the server kept a cut handshake open";
    ASSERT_EQ(answer.find("HTTP/"), std::string::npos);
  }
  const testing::RunResult after = curl({"--http2", url("127.0.0.1", "/ping")});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find(kPingBody), std::string::npos);
}

// Whether the server has ended the connection or sent anything on it: a
// look without waiting.
bool touched_by_server(const RawConnection& connection) {
  pollfd watched{connection.fd(), POLLIN, 0};
  return ::poll(&watched, 1, 0) != 0;
}

TEST_F(TlsApi, AHandshakeThatNeverEndsHoldsOnlyItsOwnConnection) {
  const std::string hello = testing::client_hello();
  // One client that says nothing, one that stops inside the record header,
  // one that stops inside its ClientHello, and one that sends it all and
  // never answers the server's flight.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const std::size_t length : {std::size_t{0}, std::size_t{3}, hello.size() / 2}) {
    stalled.push_back(std::make_unique<RawConnection>(program_->api_port()));
    stalled.back()->send(std::string_view(hello).substr(0, length));
  }
  auto silent_after_hello = std::make_unique<RawConnection>(program_->api_port());
  silent_after_hello->send(hello);
  for (const std::string version : {"--http1.1", "--http2"}) {
    const testing::RunResult result = curl({version, url("127.0.0.1", "/ping")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(kPingBody), std::string::npos);
  }
  // The stalled handshakes are still waiting for their clients.
  for (const auto& connection : stalled) {
    EXPECT_FALSE(touched_by_server(*connection));
  }
}

// The bearer token holds over TLS as in clear text, on both protocols.
TEST(TlsApiToken, RefusesWithoutTheTokenAndServesWithIt) {
  const std::string token = "tls-s3cret-Token";
  ApiProgram program(no_ollama_url(), true, std::nullopt, token, Transport::kTls);
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const std::string ca_file = program.ca_file();
  const std::string ping = "https://127.0.0.1:" + std::to_string(program.api_port()) + "/ping";
  for (const std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    const auto status_of = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = {"--silent",    "--show-error", "--max-time", "10",
                                       "--cacert",    ca_file,        "--output",   "/dev/null",
                                       "--write-out", "%{http_code}", version};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(ping);
      const testing::RunResult result = testing::run({.program = kCurl, .args = args}, "", 20s);
      EXPECT_EQ(result.status, 0) << result.err;
      return result.out;
    };
    EXPECT_EQ(status_of({}), "401");
    EXPECT_EQ(status_of({"--header", "authorization: Bearer wrong"}), "401");
    EXPECT_EQ(status_of({"--header", "authorization: Bearer " + token}), "200");
  }
  EXPECT_EQ(program.process().err().find(token), std::string::npos);
}

// TLS files that keep the port closed: what the program's directory holds
// (no file where the name is empty) and the text of the server's red line.
struct BadFiles {
  std::string_view name;
  std::string cert_name;
  std::string cert;
  std::string key_name;
  std::string key;
  std::string want;
};

TEST(TlsFiles, AFaultStopsTheServerTaskBeforeItListensAndTheConsoleGoesOn) {
  const testing::TlsIdentity& identity = testing::tls_identity();
  const BadFiles cases[] = {
      {"no certificate file", "", "", "key.pem", identity.key,
       "TLS certificate \"cert.pem\": No such file or directory (os error 2)"},
      {"no key file", "cert.pem", identity.certificate, "", "",
       "TLS key \"key.pem\": No such file or directory (os error 2)"},
      {"a key that does not match", "cert.pem", identity.certificate, "key.pem", identity.other_key,
       "TLS key \"key.pem\" does not match TLS certificate \"cert.pem\""},
      {"the key where the certificate belongs", "cert.pem", identity.key, "key.pem", identity.key,
       "TLS certificate \"cert.pem\": no certificate in PEM form"},
      {"the certificate where the key belongs", "cert.pem", identity.certificate, "key.pem",
       identity.certificate,
       "TLS key \"key.pem\": no private key in PEM form (an encrypted key cannot be used)"},
      {"an encrypted key", "cert.pem", identity.certificate, "key.pem", identity.encrypted_key,
       "TLS key \"key.pem\": no private key in PEM form (an encrypted key cannot be used)"},
      {"an empty certificate file", "cert.pem", "", "key.pem", identity.key,
       "TLS certificate \"cert.pem\": no certificate in PEM form"},
  };
  for (const BadFiles& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testing::unused_port();
    const std::string settings = settings_file(
        {.api_enabled = true, .port = port, .tls_cert = "cert.pem", .tls_key = "key.pem"});
    Workspace workspace(&settings);
    if (!c.cert_name.empty()) {
      workspace.dir.write_file(c.cert_name, c.cert);
    }
    if (!c.key_name.empty()) {
      workspace.dir.write_file(c.key_name, c.key);
    }
    testing::Process process(workspace.options());
    EXPECT_TRUE(process.wait_for_error("\x1b[1;31mServer error: " + c.want + "\x1b[0m\n"))
        << process.err();
    // Nothing listens, and the console still answers its exit word.
    EXPECT_FALSE(testing::try_connect(port, 1s));
    process.write("exit\n");
    EXPECT_EQ(process.wait(), 0);
  }
}

}  // namespace
}  // namespace corvexis::e2e
