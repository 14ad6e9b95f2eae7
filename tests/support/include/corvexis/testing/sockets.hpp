#pragma once

// Loopback sockets for tests: descriptors closed on destruction, listeners and
// ports of the system's choice, and connections that wait with a deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvexis::testing {

using namespace std::chrono_literals;

// A socket descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A socket bound to 127.0.0.1 on a port the system picked, not listening;
// `port_of` reads the port back. Throws when the system refuses.
Fd bind_on_loopback();

// A loopback listener on a port the system picked. Throws when the system
// refuses.
Fd listen_on_loopback();

// The local port of a bound socket.
std::uint16_t port_of(const Fd& fd);

// A loopback port that nothing listens on: the system picks a free one, and
// the socket that held it is closed again.
std::uint16_t unused_port();

// Connects to 127.0.0.1:port, waiting at most `timeout` for the connection to
// complete. Nothing when it is refused or the time runs out. Every later read
// and write on the socket has a deadline of its own (10 seconds).
std::optional<Fd> try_connect(std::uint16_t port, std::chrono::milliseconds timeout = 10s);

// As try_connect, but a refused connection or a timeout throws a
// std::runtime_error with `message`.
Fd connect_or_throw(std::uint16_t port, const std::string& message);

// Sends every byte of `bytes` on a blocking socket, without SIGPIPE. 0 once
// all went out, else the errno of the send that failed.
int send_all(int fd, std::string_view bytes);

// A port on 127.0.0.1 that refuses connections for as long as this lives:
// bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(bind_on_loopback()), port_(port_of(fd_)) {}
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Fd fd_;
  std::uint16_t port_;
};

}  // namespace corvexis::testing
