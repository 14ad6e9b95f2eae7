#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>

#include "transport.hpp"

namespace corvexis::server {

// The reading side of an accepted connection, which remembers that the client
// has ended it. Once a read has ended in end-of-file or an error, every later
// read completes at once with end-of-file and touches the socket no more: the
// reactor is edge-triggered, so a second read after end-of-file would wait for
// a readiness change that never comes. Any AsyncReadStream user (Beast's
// parser included) can read through it. `Stream` is the accepted socket, or
// TLS on top of it (where the client's end is its close_notify, or the TCP
// stream ending without one).
template <class Stream>
class ClientStream {
 public:
  using executor_type = typename Stream::executor_type;

  explicit ClientStream(Stream& socket) : socket_(socket) {}

  executor_type get_executor() { return socket_.get_executor(); }

  // Writing and closing go to the stream itself.
  Stream& socket() { return socket_; }

  // True once a read has seen the client's end of the connection.
  bool ended() const { return ended_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (ended_) {
              // Completed through the executor, never inside the initiation.
              boost::asio::post(
                  socket_.get_executor(),
                  boost::asio::append(std::move(self),
                                      boost::asio::error::make_error_code(boost::asio::error::eof),
                                      std::size_t{0}));
              return;
            }
            socket_.async_read_some(buffers, std::move(self));
            return;
          }
          // A cancelled read says nothing about the client, except that over
          // TLS it may have dropped the end it saw (transport.hpp).
          if (ec && ec != boost::asio::error::operation_aborted) {
            ended_ = true;
          }
          if constexpr (kIsTls<Stream>) {
            if (ec == boost::asio::error::operation_aborted && client_ended_under_tls(socket_)) {
              ended_ = true;
            }
          }
          self.complete(ec, n);
        },
        token, socket_);
  }

 private:
  Stream& socket_;
  bool ended_ = false;
};

}  // namespace corvexis::server
