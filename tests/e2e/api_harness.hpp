#pragma once

// Helpers of the HTTP API end-to-end tests: the program started with the API
// on a free loopback port, a raw HTTP/1.1 client on blocking sockets with
// deadlines, and HTTP/2 requests through curl with prior knowledge.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexis/testing/http_answers.hpp"
#include "corvexis/testing/poll.hpp"
#include "corvexis/testing/process.hpp"
#include "corvexis/testing/sockets.hpp"
#include "corvexis/testing/tls.hpp"
#include "program.hpp"

namespace corvexis::e2e {

using namespace std::chrono_literals;

inline constexpr std::string_view kPingBody = R"({"status":"ok"})";
inline constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// One answer as it came over the wire; header names exactly as sent.
using testing::HttpAnswer;

// A raw HTTP/1.1 client connection.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port)
      : fd_(testing::connect_or_throw(port, "cannot connect to the API")) {}

  void send(std::string_view bytes) {
    if (const int error = testing::send_all(fd_.get(), bytes); error != 0) {
      throw std::runtime_error("send failed: " + std::string(std::strerror(error)));
    }
  }

  // Reads one answer; the body by its content-length unless `head`.
  HttpAnswer read_answer(bool head = false) {
    const std::size_t end = fill_until("\r\n\r\n");
    HttpAnswer answer = testing::parse_answer_head(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end + 4);
    const auto length = answer.header("content-length");
    if (!head && answer.status >= 200 && length) {
      const std::size_t size = std::stoul(*length);
      fill_to(size);
      answer.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    }
    return answer;
  }

  // Reads until the server closes the connection (or the deadline) and
  // returns what came; `closed` tells whether the server closed it.
  std::string read_to_end(bool* closed = nullptr) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (closed != nullptr) {
          *closed = n == 0 || errno == ECONNRESET;
        }
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::exchange(buffer_, {});
  }

  // The bytes received so far and not yet read as an answer, waiting at most
  // until `bytes` of them are there.
  std::string read_exactly(std::size_t bytes) {
    fill_to(bytes);
    std::string out = buffer_.substr(0, bytes);
    buffer_.erase(0, bytes);
    return out;
  }

  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  int fd() const { return fd_.get(); }

 private:
  bool receive_more() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::size_t fill_until(std::string_view marker) {
    for (;;) {
      const std::size_t at = buffer_.find(marker);
      if (at != std::string::npos) {
        return at;
      }
      if (!receive_more()) {
        throw std::runtime_error("connection ended before an answer: " + buffer_);
      }
    }
  }
  void fill_to(std::size_t size) {
    while (buffer_.size() < size) {
      if (!receive_more()) {
        throw std::runtime_error("connection ended inside a body");
      }
    }
  }

  testing::Fd fd_;
  std::string buffer_;
};

// One request on a fresh connection, answer read, connection left open.
inline HttpAnswer exchange(std::uint16_t port, std::string_view request, bool head = false) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_answer(head);
}

// A loopback URL with the host 127.0.0.1 written as localhost: the program
// reaches an Ollama server by number without curl, by name through curl.
inline std::string by_name(std::string url) {
  const std::string_view number = "127.0.0.1";
  if (auto at = url.find(number); at != std::string::npos) {
    url.replace(at, number.size(), "localhost");
  }
  return url;
}

// How a test's clients reach the API: directly in clear text, or through a
// loopback relay (testing::TlsRelay) that carries each of their connections
// to an API that speaks TLS only. A test run over both sees the same answers.
enum class Transport { kClearText, kTls };

inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kTls ? "Tls" : "ClearText";
}

// The names of the API's TLS files in the program's directory.
inline constexpr std::string_view kTlsCertFile = "api-cert.pem";
inline constexpr std::string_view kTlsKeyFile = "api-key.pem";
// The test authority's certificate, there for clients that check the API's.
inline constexpr std::string_view kTlsCaFile = "ca.pem";

// The program, started in a temporary directory with the API on a free
// loopback port; its console reads a pipe that stays open until the end.
// Over TLS its directory holds the test certificate and key.
class ApiProgram {
 public:
  explicit ApiProgram(std::string ollama_url = no_ollama_url(), bool enabled = true,
                      std::optional<std::uint16_t> port = std::nullopt,
                      std::optional<std::string> token = std::nullopt,
                      Transport transport = Transport::kClearText)
      : port_(port ? *port : testing::unused_port()),
        settings_(settings_file(
            {.ollama_url = std::move(ollama_url),
             .model = "test-model",
             .api_enabled = enabled,
             .port = port_,
             .token = std::move(token),
             .tls_cert = transport == Transport::kTls ? std::string(kTlsCertFile) : "",
             .tls_key = transport == Transport::kTls ? std::string(kTlsKeyFile) : ""})),
        workspace_(&settings_),
        tls_files_(write_tls_files(workspace_, transport)),
        process_(workspace_.options()) {
    if (transport == Transport::kTls) {
      relay_ = std::make_unique<testing::TlsRelay>(port_);
    }
  }
  ApiProgram(std::string ollama_url, Transport transport)
      : ApiProgram(std::move(ollama_url), true, std::nullopt, std::nullopt, transport) {}
  ~ApiProgram() {
    process_.close_input();
    process_.wait(5s);
  }
  ApiProgram(const ApiProgram&) = delete;
  ApiProgram& operator=(const ApiProgram&) = delete;

  // Where clients connect: the API itself, or over TLS the relay to it.
  std::uint16_t port() const { return relay_ ? relay_->port() : port_; }
  // The API's own port.
  std::uint16_t api_port() const { return port_; }
  const std::string& directory() const { return workspace_.dir.path(); }
  // Over TLS: the test authority's certificate, which the API's was signed by.
  std::string ca_file() const { return directory() + "/" + std::string(kTlsCaFile); }
  testing::Process& process() { return process_; }

  // Waits until the relay has set up the `connections` made to it so far
  // (connected to the API, handshaken where their client has sent); at once
  // in clear text. A test that opens thousands of connections waits for this
  // before it times an exchange: over TLS, set-up work queues up behind them.
  bool wait_relay_set_up(std::size_t connections, std::chrono::milliseconds timeout = 120s) {
    return !relay_ ||
           testing::poll_until(
               [&] { return relay_->accepted() >= connections && relay_->setting_up() == 0; },
               timeout);
  }

  // Waits until the listener accepts connections. The check's connection is
  // half-closed and read to its end, so that by the time this returns true
  // the program has closed its side too; false when it did not before the
  // read's deadline.
  bool wait_listening(std::chrono::milliseconds timeout = 10s) {
    const auto connection = connect_when_listening(process_, port_, timeout);
    if (!connection) {
      return false;
    }
    ::shutdown(connection->get(), SHUT_WR);
    char byte;
    ssize_t n;
    while ((n = ::recv(connection->get(), &byte, 1, 0)) > 0) {
    }
    return n == 0 || errno == ECONNRESET;
  }

 private:
  static bool write_tls_files(const Workspace& workspace, Transport transport) {
    if (transport == Transport::kTls) {
      const testing::TlsIdentity& identity = testing::tls_identity();
      workspace.dir.write_file(kTlsCertFile, identity.certificate);
      workspace.dir.write_file(kTlsKeyFile, identity.key);
      workspace.dir.write_file(kTlsCaFile, identity.ca_certificate);
    }
    return transport == Transport::kTls;
  }

  std::uint16_t port_;
  std::string settings_;
  Workspace workspace_;
  bool tls_files_;
  testing::Process process_;
  std::unique_ptr<testing::TlsRelay> relay_;
};

// The tests of a suite derived from this share one program with the API
// switched on, started before the suite's first test.
class SharedApiProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_ = std::make_unique<ApiProgram>();
    ASSERT_TRUE(program_->wait_listening()) << program_->process().err();
  }
  static void TearDownTestSuite() { program_.reset(); }

  static inline std::unique_ptr<ApiProgram> program_;
};

// An HTTP/2 exchange through curl with prior knowledge.
struct CurlRequest {
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::optional<std::string> body;
};

inline HttpAnswer curl_http2(std::uint16_t port, const CurlRequest& request) {
  std::vector<std::string> args = {"--http2-prior-knowledge", "--silent", "--show-error",
                                   "--include", "--max-time", "10", "--path-as-is"};
  if (request.method == "HEAD") {
    args.push_back("--head");
  } else {
    args.insert(args.end(), {"--request", request.method});
  }
  for (const auto& header : request.headers) {
    args.insert(args.end(), {"--header", header});
  }
  if (request.body) {
    args.insert(args.end(), {"--data-binary", "@-"});
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + request.target);
  const auto result =
      testing::run({.program = "/usr/bin/curl", .args = args}, request.body.value_or(""), 20s);
  HttpAnswer answer;
  const std::size_t end = result.out.find("\r\n\r\n");
  if (result.status != 0 || end == std::string::npos) {
    ADD_FAILURE() << "curl failed: " << result.status << " " << result.err;
    return answer;
  }
  answer = testing::parse_answer_head(std::string_view(result.out).substr(0, end));
  answer.body = result.out.substr(end + 4);
  return answer;
}

}  // namespace corvexis::e2e
