#pragma once

// A small HTTP/2 client with prior knowledge (h2c): the tests' nghttp2 client
// session over a blocking socket. Many streams in flight on one connection,
// and the hostile moves of a client that leaves (RST_STREAM, GOAWAY, a close
// with streams open). Every read has a deadline.

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/h2_client_session.hpp"

namespace corvexis::fault {

class H2cClient {
 public:
  // What came back on one stream.
  struct Reply {
    unsigned status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's end; 0 when it ended normally
  };

  explicit H2cClient(std::uint16_t port,
                     std::chrono::seconds read_deadline = std::chrono::seconds(30))
      : session_({{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}}),
        fd_(testing::connect_or_throw(port, "h2c: cannot connect to the API")) {
    const timeval deadline{static_cast<time_t>(read_deadline.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  }

  // Queues a POST /chat whose body is sent whole (nothing goes out before
  // flush); returns its stream.
  std::int32_t submit_chat(std::string body, bool end_stream = true) {
    const testing::H2ClientSession::Fields fields = {
        {":method", "POST"},
        {":scheme", "http"},
        {":authority", "127.0.0.1"},
        {":path", "/chat"},
        {"content-type", "application/json"},
    };
    const std::int32_t id = session_.submit(fields, std::move(body), end_stream);
    if (id < 0) {
      throw std::runtime_error("h2c: request refused by the session");
    }
    session_.answers[id];
    return id;
  }

  void reset_stream(std::int32_t id) { session_.reset(id); }
  void goaway() { session_.goaway(); }
  void ping() { session_.ping(); }

  // Writes everything the session has queued.
  void flush() {
    const std::string bytes = session_.output();
    if (const int error = testing::send_all(fd_.get(), bytes); error != 0) {
      throw std::runtime_error("h2c: send failed: " + std::string(std::strerror(error)));
    }
  }

  // Reads once and hands the bytes to the session (then flushes its answers:
  // SETTINGS and PING acknowledgements, window updates). False when the
  // server closed the connection or the read deadline passed.
  bool receive() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    if (!session_.input(std::string_view(chunk, static_cast<std::size_t>(n)))) {
      throw std::runtime_error("h2c: the server broke the protocol");
    }
    flush();
    return true;
  }

  // Receives until the stream has ended; false when the connection ended or
  // the deadline passed first.
  bool wait_for(std::int32_t id) {
    while (!session_.answers[id].closed) {
      if (!receive()) {
        return false;
      }
    }
    return true;
  }

  // Receives until the last ping is acknowledged: the server has read
  // everything sent before it.
  bool wait_for_ping() {
    while (!session_.ping_acked()) {
      if (!receive()) {
        return false;
      }
    }
    return true;
  }

  Reply reply(std::int32_t id) {
    const testing::H2ClientSession::Answer& answer = session_.answers[id];
    return {answer.status.empty() ? 0u : static_cast<unsigned>(std::stoul(answer.status)),
            answer.body, answer.closed, answer.error_code};
  }
  // Streams that ended since the last call, in order of ending.
  std::vector<std::int32_t> take_closed() { return session_.take_closed(); }

  // Ends the connection abruptly (RST) instead of with a FIN.
  void set_reset_on_close() {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  int fd() const { return fd_.get(); }

 private:
  testing::H2ClientSession session_;
  testing::Fd fd_;
};

}  // namespace corvexis::fault
