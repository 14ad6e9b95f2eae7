#include "connection.hpp"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <exception>

#include "corvexis/support/faults.hpp"
#include "http1.hpp"
#include "http2.hpp"
#include "nothrow.hpp"

namespace corvexis::server {

Protocol sniff_protocol(std::string_view first_bytes) {
  const std::size_t common = std::min(first_bytes.size(), kHttp2Preface.size());
  if (first_bytes.substr(0, common) != kHttp2Preface.substr(0, common)) {
    return Protocol::kHttp1;
  }
  return common == kHttp2Preface.size() ? Protocol::kHttp2 : Protocol::kUndecided;
}

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              AnswerFunction answer_request, ApiAccess access) {
  // One frame for the connection's set-up and its fault handling: the
  // protocol's frame is the only other one held while a turn is awaited.
  bool failed = false;
  try {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Answers are written at once where the socket takes them (send_now): a
    // write must never wait.
    boost::system::error_code mode_error;
    socket.non_blocking(true, mode_error);
    if (mode_error) {
      co_return;
    }
    // The first bytes stay in this buffer and are handed to the chosen protocol.
    boost::beast::flat_buffer buffer;
    Protocol protocol = Protocol::kUndecided;
    while (protocol == Protocol::kUndecided) {
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), nothrow);
      if (ec) {
        co_return;
      }
      buffer.commit(n);
      const auto data = buffer.cdata();
      protocol =
          sniff_protocol(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    if (protocol == Protocol::kHttp2) {
      co_await serve_http2(socket, buffer, answer_request, access);
    } else {
      co_await serve_http1(socket, buffer, answer_request, BodyBudget::process(), access);
    }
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

}  // namespace corvexis::server
