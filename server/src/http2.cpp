#include "http2.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http2_session.hpp"
#include "nothrow.hpp"
#include "send_now.hpp"
#include "task_fault.hpp"
#include "transport.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// How long the close_notify that ends a TLS connection may take to go out.
constexpr auto kCloseNotifyTime = std::chrono::seconds(2);

bool is_cancelled(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

// The socket side of one HTTP/2 connection: a reader that feeds the session
// what the client sends, and a writer that sends what the session wants sent.
template <class Stream>
class Connection {
 public:
  Connection(Stream& socket, AnswerFunction answer_request, ApiAccess access)
      : socket_(socket), session_(socket.get_executor(), answer_request, access) {}

  net::awaitable<void> run(boost::beast::flat_buffer& buffer);

 private:
  net::awaitable<void> read_loop();
  net::awaitable<void> write_loop();

  Stream& socket_;
  Http2Session session_;
  // Set once the session has said all it had to (its GOAWAY included) and
  // wants nothing more: over TLS the connection then ends with close_notify.
  bool finished_ = false;
  // Set until the reader has handed the client's first bytes to the session.
  bool hold_first_write_ = false;
};

template <class Stream>
net::awaitable<void> Connection<Stream>::run(boost::beast::flat_buffer& buffer) {
  if (!session_.start()) {
    co_return;
  }
  const auto first = buffer.cdata();
  // Over TLS, ALPN may have chosen the protocol before the client's first
  // bytes were read: the server's SETTINGS then wait for them, to go out in
  // one record and write with what they call for (the acknowledgement of
  // the client's SETTINGS, the answers of its first requests).
  hold_first_write_ = first.size() == 0;
  session_.receive(std::span(static_cast<const std::uint8_t*>(first.data()), first.size()));
  buffer.consume(buffer.size());
  // A fault of either loop is handed on once the stream tasks have ended.
  const auto ended = co_await (fault_of(read_loop()) || fault_of(write_loop()));
  const std::exception_ptr fault = std::visit([](std::exception_ptr e) { return e; }, ended);

  if constexpr (kIsTls<Stream>) {
    if (finished_ && !fault) {
      net::steady_timer deadline(socket_.get_executor(), kCloseNotifyTime);
      co_await (send_close_notify(socket_) || deadline.async_wait(nothrow));
    }
  }
  // The connection is gone: abandon every request still in flight and wait
  // until their tasks have ended, since they use the session.
  boost::system::error_code ignored;
  tcp_socket(socket_).close(ignored);
  co_await session_.abandon_all();
  if (fault) {
    std::rethrow_exception(fault);
  }
}

template <class Stream>
net::awaitable<void> Connection<Stream>::read_loop() {
  // Left unset: only what a read fills is looked at.
  const auto in = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes);
  for (;;) {
    if (!session_.wants_read()) {
      // Nothing more is expected: stay until the writer has finished.
      net::steady_timer forever(socket_.get_executor(), net::steady_timer::time_point::max());
      co_await forever.async_wait(nothrow);
      co_return;
    }
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(in.get(), kReadBytes), nothrow);
    if (ec) {
      co_return;
    }
    hold_first_write_ = false;
    session_.receive(std::span(in.get(), n));
  }
}

template <class Stream>
net::awaitable<void> Connection<Stream>::write_loop() {
  std::string out;
  if (hold_first_write_) {
    // What the session queued at its start (its SETTINGS) is taken now, as
    // it always was, and goes out with what the client's first bytes call
    // for: the frames keep their order.
    if (!session_.send(out, kWriteBatchBytes)) {
      co_return;
    }
    while (hold_first_write_ && session_.wants_read()) {
      // receive() wakes this wait.
      co_await session_.wait_for_work();
      const net::cancellation_state state = co_await net::this_coro::cancellation_state;
      if (is_cancelled(state)) {
        co_return;
      }
    }
  }
  for (;;) {
    if (!session_.send(out, kWriteBatchBytes)) {
      co_return;
    }
    if (!out.empty()) {
      const auto rest = send_now(socket_, net::buffer(out));
      if (!rest) {
        co_return;
      }
      if (rest->size() > 0) {
        auto [ec, n] = co_await net::async_write(socket_, *rest, nothrow);
        if (ec) {
          co_return;
        }
      }
      out.clear();
      continue;
    }
    if (!session_.wants_read() && !session_.wants_write()) {
      finished_ = true;
      co_return;
    }
    co_await session_.wait_for_work();
    // Awaited apart, never inside a larger expression (g++ 12 miscompiles that).
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (is_cancelled(state)) {
      co_return;
    }
  }
}

}  // namespace

template <class Stream>
net::awaitable<void> serve_http2(Stream& socket, boost::beast::flat_buffer& buffer,
                                 AnswerFunction answer_request, ApiAccess access) {
  Connection<Stream> connection(socket, answer_request, access);
  co_await connection.run(buffer);
}

template net::awaitable<void> serve_http2<PlainStream>(PlainStream&, boost::beast::flat_buffer&,
                                                       AnswerFunction, ApiAccess);
template net::awaitable<void> serve_http2<TlsStream>(TlsStream&, boost::beast::flat_buffer&,
                                                     AnswerFunction, ApiAccess);

}  // namespace corvexis::server
