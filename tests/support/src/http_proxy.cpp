#include "corvexis/testing/http_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string_view>
#include <thread>

#include "loopback_acceptor.hpp"

namespace corvexis::testing {
namespace {

using namespace net::experimental::awaitable_operators;

// Copies bytes from one socket to the other until either side fails.
net::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char chunk[16384];
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(net::buffer(chunk), nothrow);
    if (read_ec) {
      co_return;
    }
    // The whole chunk is written before the next read, which keeps the bytes in order and lets a
    // slow receiver hold back the sender.
    auto [write_ec, written] = co_await net::async_write(to, net::buffer(chunk, n), nothrow);
    if (write_ec) {
      co_return;
    }
  }
}

}  // namespace

struct LoopbackProxy::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> heads;
  std::size_t connections = 0;

  // Declared after the records, so it is destroyed before them, and sessions that still refer to
  // them go first.
  LoopbackAcceptor server{net::socket_base::max_listen_connections};
  net::io_context& io = server.io();
  std::uint16_t upstream_port = 0;

  net::awaitable<void> session(tcp::socket client) {
    // The head of the first request tells a tunnel from a plain request.
    std::string buffer;
    const std::optional<std::size_t> read = co_await read_head(client, buffer);
    if (!read) {
      co_return;
    }
    const std::size_t head_end = *read;
    std::string line = buffer.substr(0, buffer.find("\r\n"));
    {
      // The lock ends with this block and is never held across a co_await. Recording comes before
      // the connect, so a request that gets a 502 is counted too.
      std::lock_guard lock(mutex);
      ++connections;
      lines.push_back(line);
      heads.push_back(buffer.substr(0, head_end + 4));
    }

    tcp::socket upstream(io);
    auto [connect_ec] = co_await upstream.async_connect(
        tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), upstream_port), nothrow);
    if (connect_ec) {
      std::string_view failure =
          "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      co_await net::async_write(client, net::buffer(failure), nothrow);
      co_return;
    }
    if (std::string_view(line).starts_with("CONNECT ")) {
      std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await net::async_write(client, net::buffer(established), nothrow);
      // A CONNECT head is for the proxy itself and is dropped; bytes that came after it already
      // belong to the tunnel and go upstream. A plain request is forwarded with its head
      // unchanged.
      buffer.erase(0, head_end + 4);
    }
    if (!buffer.empty()) {
      co_await net::async_write(upstream, net::buffer(buffer), nothrow);
    }
    // The first direction to finish cancels the other, and both sockets close as the session
    // returns.
    co_await (pump(client, upstream) || pump(upstream, client));
  }
};

LoopbackProxy::LoopbackProxy(std::uint16_t upstream_port) : impl_(std::make_unique<Impl>()) {
  // Set before start(), because sessions read it from the server's thread.
  impl_->upstream_port = upstream_port;
  impl_->server.start([impl = impl_.get()](tcp::socket socket) {
    net::co_spawn(impl->io, impl->session(std::move(socket)), net::detached);
  });
}

// Joins the thread while Impl is still whole, since the accept callback and the sessions use it
// through a plain pointer.
LoopbackProxy::~LoopbackProxy() { impl_->server.stop(); }

std::uint16_t LoopbackProxy::port() const { return impl_->server.port(); }

std::string LoopbackProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server.port());
}

std::vector<std::string> LoopbackProxy::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> LoopbackProxy::request_heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

std::size_t LoopbackProxy::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace corvexis::testing
