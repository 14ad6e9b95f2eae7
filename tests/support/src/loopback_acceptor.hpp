#pragma once

// The listener of the test fakes: 127.0.0.1 on a port of the system's
// choosing, served from a thread of its own. Each accepted connection goes to
// a callback on that thread, which typically spawns a session on io().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace corvexis::testing {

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
