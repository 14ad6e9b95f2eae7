#pragma once

// What the test fakes share: their listener on 127.0.0.1 at a port of the
// system's choosing, served from a thread of its own (each accepted
// connection goes to a callback on that thread, which typically spawns a
// session on io()), and the reading of a head.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace corvexis::testing {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
inline constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// Reads from `socket` onto `buffer` until it holds a whole head, its blank
// line included. Where the blank line starts; nothing once the connection
// ends first, or `keep_reading(buffer)` says no after a read.
net::awaitable<std::optional<std::size_t>> read_head(
    tcp::socket& socket, std::string& buffer,
    const std::function<bool(std::string_view)>& keep_reading = {});

class LoopbackAcceptor {
 public:
  using OnConnection = std::function<void(boost::asio::ip::tcp::socket)>;

  // Listens at once (the kernel queues about `backlog` connections not yet
  // accepted); after each accepted connection it waits `accept_pause` before
  // accepting the next.
  explicit LoopbackAcceptor(int backlog, std::chrono::microseconds accept_pause = {});
  // Stops serving, as stop().
  ~LoopbackAcceptor();

  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  // Starts accepting and the thread.
  void start(OnConnection on_connection);
  // Stops the thread; sessions still suspended go with the io_context. Done
  // once, however often it is called.
  void stop();

  boost::asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::awaitable<void> accept_loop();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::chrono::microseconds accept_pause_;
  OnConnection on_connection_;
  std::thread thread_;
};

}  // namespace corvexis::testing
