#include "connection.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <exception>

#include "corvexis/support/faults.hpp"
#include "http1.hpp"
#include "http2.hpp"
#include "nothrow.hpp"
#include "tls_context.hpp"
#include "transport.hpp"

namespace corvexis::server {
namespace {

// Sets the accepted socket up for serving; false when it cannot be.
bool prepare_socket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // Answers are written at once where the socket takes them (send_now): a
  // write must never wait.
  boost::system::error_code mode_error;
  socket.non_blocking(true, mode_error);
  return !mode_error;
}

// Reads until the first bytes choose the protocol, when it is still
// undecided; false when the client left first. The bytes stay in `buffer`,
// to be handed to the chosen protocol. Its frame is gone once the choice is
// made.
template <class Stream>
boost::asio::awaitable<bool> choose_protocol(Stream& stream, boost::beast::flat_buffer& buffer,
                                             Protocol& protocol) {
  while (protocol == Protocol::kUndecided) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), nothrow);
    if (ec) {
      co_return false;
    }
    buffer.commit(n);
    const auto data = buffer.cdata();
    protocol = sniff_protocol(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  co_return true;
}

// Serves the connection in the protocol chosen.
template <class Stream>
boost::asio::awaitable<void> serve_chosen(Stream& stream, boost::beast::flat_buffer& buffer,
                                          Protocol protocol, AnswerFunction answer_request,
                                          ApiAccess access) {
  if (protocol == Protocol::kHttp2) {
    return serve_http2(stream, buffer, answer_request, access);
  }
  return serve_http1(stream, buffer, answer_request, BodyBudget::process(), access);
}

// The name ALPN agreed on in the handshake; empty when there was none.
std::string_view agreed_protocol(TlsStream& stream) {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &name, &length);
  return name != nullptr ? std::string_view(reinterpret_cast<const char*>(name), length)
                         : std::string_view();
}

}  // namespace

Protocol sniff_protocol(std::string_view first_bytes) {
  const std::size_t common = std::min(first_bytes.size(), kHttp2Preface.size());
  if (first_bytes.substr(0, common) != kHttp2Preface.substr(0, common)) {
    return Protocol::kHttp1;
  }
  return common == kHttp2Preface.size() ? Protocol::kHttp2 : Protocol::kUndecided;
}

Protocol protocol_of_alpn(std::string_view agreed) {
  if (agreed == kAlpnH2.substr(1)) {
    return Protocol::kHttp2;
  }
  if (agreed == kAlpnHttp11.substr(1)) {
    return Protocol::kHttp1;
  }
  return Protocol::kUndecided;
}

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              AnswerFunction answer_request, ApiAccess access) {
  // One frame for the connection's set-up and its fault handling: the
  // protocol's frame is the only other one held while a turn is awaited.
  bool failed = false;
  try {
    if (!prepare_socket(socket)) {
      co_return;
    }
    boost::beast::flat_buffer buffer;
    Protocol protocol = Protocol::kUndecided;
    if (!co_await choose_protocol(socket, buffer, protocol)) {
      co_return;
    }
    co_await serve_chosen(socket, buffer, protocol, answer_request, access);
  } catch (...) {
    // What the protocol code had to clean up is cleaned up by now (an HTTP/2
    // connection waits for its stream tasks first). The fault ends this
    // connection alone and is recorded where tests can see it.
    report_fault(FaultSite::kConnection, std::current_exception());
    failed = true;
  }
  if (failed) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  AnswerFunction answer_request, ApiAccess access) {
  try {
    if (!prepare_socket(socket)) {
      co_return;
    }
    // The stream owns the socket from here; leaving this scope closes it.
    TlsStream stream(std::move(socket), *tls);
    // The handshake takes what this client sends, however slowly: it holds
    // this connection alone. Clear text, or any other fault, ends it.
    auto [ec] = co_await stream.async_handshake(TlsStream::server, nothrow);
    if (ec) {
      co_return;
    }
    boost::beast::flat_buffer buffer;
    Protocol protocol = protocol_of_alpn(agreed_protocol(stream));
    if (!co_await choose_protocol(stream, buffer, protocol)) {
      co_return;
    }
    co_await serve_chosen(stream, buffer, protocol, answer_request, access);
  } catch (...) {
    report_fault(FaultSite::kConnection, std::current_exception());
  }
}

}  // namespace corvexis::server
