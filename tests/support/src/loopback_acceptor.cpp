/*
 * Listens on loopback and hands each accepted connection to a callback on a single background
 * thread. The constructor already binds and listens, so the port is known and clients can queue
 * before start() is called. start() then launches the accept loop and the thread that runs it, and
 * stop() ends both.
 */
#include "loopback_acceptor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace corvexis::testing {

net::awaitable<std::optional<std::size_t>> read_head(
    tcp::socket& socket, std::string& buffer,
    const std::function<bool(std::string_view)>& keep_reading) {
  char chunk[16384];
  std::size_t head_end;
  // The search comes before any read, so a head already in `buffer` is found without waiting.
  // Bytes read past the head stay in `buffer` for the caller.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), nothrow);
    if (ec) {
      co_return std::nullopt;
    }
    buffer.append(chunk, n);
    if (keep_reading && !keep_reading(buffer)) {
      co_return std::nullopt;
    }
  }
  co_return head_end;
}

LoopbackAcceptor::LoopbackAcceptor(int backlog, std::chrono::microseconds accept_pause)
    : accept_pause_(accept_pause) {
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(backlog);
  port_ = acceptor_.local_endpoint().port();
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::start(OnConnection on_connection) {
  on_connection_ = std::move(on_connection);
  // Spawned before the thread starts, as run() returns at once when it has no work.
  net::co_spawn(io_, accept_loop(), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void LoopbackAcceptor::stop() {
  io_.stop();
  // No longer joinable after the first join, which makes a repeated stop() harmless.
  if (thread_.joinable()) {
    thread_.join();
  }
}

net::awaitable<void> LoopbackAcceptor::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(nothrow);
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
      co_return;
    }
    if (ec) {
      continue;
    }
    on_connection_(std::move(socket));
    if (accept_pause_.count() > 0) {
      // Connections that arrive meanwhile wait in the kernel's queue.
      net::steady_timer pause(io_, accept_pause_);
      co_await pause.async_wait(nothrow);
    }
  }
}

}  // namespace corvexis::testing
