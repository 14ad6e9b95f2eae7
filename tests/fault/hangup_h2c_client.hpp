#pragma once

// A small HTTP/2 client with prior knowledge (h2c) over a blocking socket,
// built on libnghttp2: many streams in flight on one connection, and the
// hostile moves of a client that leaves (RST_STREAM, GOAWAY, a close with
// streams open). Every read has a deadline.

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_harness.hpp"
#include "nghttp2_handles.hpp"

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

  explicit H2cClient(std::uint16_t port, std::chrono::seconds read_deadline = std::chrono::seconds(30)) {
    auto fd = testing::try_connect(port);
    if (!fd) {
      throw std::runtime_error("h2c: cannot connect to the API");
    }
    fd_ = std::move(*fd);
    const timeval deadline{static_cast<time_t>(read_deadline.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);

    nghttp2_session_callbacks* created_callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&created_callbacks) != 0) {
      throw std::runtime_error("h2c: no callbacks");
    }
    const server::Nghttp2Callbacks callbacks(created_callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &H2cClient::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &H2cClient::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &H2cClient::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &H2cClient::on_frame);
    nghttp2_session* session = nullptr;
    const int created = nghttp2_session_client_new(&session, callbacks.get(), this);
    session_.reset(session);
    if (created != 0) {
      throw std::runtime_error("h2c: no session");
    }
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, 1);
  }

  H2cClient(const H2cClient&) = delete;
  H2cClient& operator=(const H2cClient&) = delete;

  // Queues a POST /chat whose body is sent whole (nothing goes out before
  // flush); returns its stream.
  std::int32_t submit_chat(std::string body, bool end_stream = true) {
    static constexpr std::string_view kFields[][2] = {
        {":method", "POST"},
        {":scheme", "http"},
        {":authority", "127.0.0.1"},
        {":path", "/chat"},
        {"content-type", "application/json"},
    };
    std::vector<nghttp2_nv> fields;
    for (const auto& [name, value] : kFields) {
      fields.push_back(nghttp2_nv{
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto source = std::make_unique<Body>(Body{std::move(body), 0, end_stream});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = &H2cClient::read_body;
    const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, fields.data(),
                                                   fields.size(), &provider, this);
    if (id < 0) {
      throw std::runtime_error("h2c: request refused by the session");
    }
    bodies_[id] = std::move(source);
    replies_[id];
    return id;
  }

  void reset_stream(std::int32_t id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  void goaway() {
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  void ping() {
    pings_acked_ = false;
    nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
  }

  // Writes everything the session has queued.
  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        throw std::runtime_error("h2c: session failed to send");
      }
      if (n == 0) {
        return;
      }
      fd_send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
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
    if (nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(chunk),
                                 static_cast<std::size_t>(n)) < 0) {
      throw std::runtime_error("h2c: the server broke the protocol");
    }
    flush();
    return true;
  }

  // Receives until the stream has ended; false when the connection ended or
  // the deadline passed first.
  bool wait_for(std::int32_t id) {
    while (!replies_[id].closed) {
      if (!receive()) {
        return false;
      }
    }
    return true;
  }

  // Receives until the last ping is acknowledged: the server has read
  // everything sent before it.
  bool wait_for_ping() {
    while (!pings_acked_) {
      if (!receive()) {
        return false;
      }
    }
    return true;
  }

  const Reply& reply(std::int32_t id) { return replies_[id]; }
  // Streams that ended since the last call, in order of ending.
  std::vector<std::int32_t> take_closed() { return std::exchange(closed_, {}); }

  // Ends the connection abruptly (RST) instead of with a FIN.
  void set_reset_on_close() {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  int fd() const { return fd_.get(); }

 private:
  struct Body {
    std::string bytes;
    std::size_t sent = 0;
    bool end_stream = true;
  };

  void fd_send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        throw std::runtime_error("h2c: send failed: " + std::string(std::strerror(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    const std::size_t n = std::min(length, body.bytes.size() - body.sent);
    std::memcpy(buf, body.bytes.data() + body.sent, n);
    body.sent += n;
    if (body.sent == body.bytes.size()) {
      if (!body.end_stream) {
        // The body stays unfinished: nothing more is sent on this stream.
        return n == 0 ? static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED) : static_cast<ssize_t>(n);
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void* user_data) {
    auto& self = *static_cast<H2cClient*>(user_data);
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    if (key == ":status") {
      self.replies_[frame->hd.stream_id].status = static_cast<unsigned>(
          std::stoul(std::string(reinterpret_cast<const char*>(value), value_length)));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t length, void* user_data) {
    auto& self = *static_cast<H2cClient*>(user_data);
    self.replies_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                      void* user_data) {
    auto& self = *static_cast<H2cClient*>(user_data);
    Reply& reply = self.replies_[id];
    reply.closed = true;
    reply.error_code = error_code;
    self.closed_.push_back(id);
    self.bodies_.erase(id);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = *static_cast<H2cClient*>(user_data);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      self.pings_acked_ = true;
    }
    return 0;
  }

  testing::Fd fd_;
  std::map<std::int32_t, std::unique_ptr<Body>> bodies_;
  std::map<std::int32_t, Reply> replies_;
  std::vector<std::int32_t> closed_;
  bool pings_acked_ = false;
  // Last, so that it is freed first.
  server::Nghttp2Session session_;
};

}  // namespace corvexis::fault
