#include "corvexis/testing/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace corvexis::testing {

namespace {

// The address 127.0.0.1:port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Fd bind_on_loopback() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback(0);
  if (fd.get() < 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind on loopback");
  }
  return fd;
}

Fd listen_on_loopback() {
  Fd fd = bind_on_loopback();
  if (::listen(fd.get(), 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return fd;
}

std::uint16_t port_of(const Fd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot read a socket's port");
  }
  return ntohs(address.sin_port);
}

// The temporary socket is closed once its port has been read. Nothing reserves the port
// afterwards, and a connect finds no listener there unless someone takes it.
std::uint16_t unused_port() { return port_of(bind_on_loopback()); }

std::optional<Fd> try_connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking at first, so that connect returns at once and the wait can be bounded by
  // `timeout`.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  const sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      return std::nullopt;
    }
    // The handshake is under way (a full backlog delays it): wait for it to
    // end, at most until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd wanted{fd.get(), POLLOUT, 0};
    int ready = -1;
    while (ready < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Recomputed on each round, so an interrupted poll waits only for the time left. The floor
      // of 0 matters because poll takes a negative timeout as waiting forever.
      ready = ::poll(&wanted, 1, static_cast<int>(std::max(left.count(), 0L)));
      if (ready < 0 && errno != EINTR) {
        return std::nullopt;
      }
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A ready count of 0 means the time ran out. A refused connection also makes the socket ready,
    // so only SO_ERROR tells success from failure.
    if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      return std::nullopt;
    }
  }
  // The tests read and write in blocking mode, each call with a deadline.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Ten seconds and no microseconds for each call, independent of `timeout`, which covers
  // connecting only.
  const timeval deadline{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
  return fd;
}

Fd connect_or_throw(std::uint16_t port, const std::string& message) {
  std::optional<Fd> fd = try_connect(port);
  if (!fd) {
    throw std::runtime_error(message);
  }
  return std::move(*fd);
}

int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer shows up as EPIPE in the result instead of a signal that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return n < 0 ? errno : EPIPE;
    }
    // send may take only part: if 3 of 10 bytes go out, the next round sends the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace corvexis::testing
