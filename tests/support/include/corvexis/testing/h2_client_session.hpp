#pragma once

// The client side of HTTP/2 in tests: an nghttp2 client session that makes the
// bytes of requests (output) and reads what the server sent back (input),
// keeping what came on each stream. It does no I/O of its own: a test hands
// the bytes to a server in memory or writes them to a socket.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexis::testing {

class H2ClientSession {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // What came back on one stream.
  struct Answer {
    std::string status;
    Fields headers;  // the fields other than :status, in order
    std::string body;
    bool ended = false;            // HEADERS or DATA with END_STREAM arrived
    bool reset = false;            // RST_STREAM arrived
    bool closed = false;           // the stream has closed, by either side
    std::uint32_t error_code = 0;  // of the stream's close; 0 when it ended normally
  };

  // One frame received, as nghttp2 delivered it.
  struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream_id;
    std::uint32_t error_code;  // of RST_STREAM and GOAWAY
  };

  // A session whose first output is the connection preface and a SETTINGS
  // frame with `settings`.
  explicit H2ClientSession(const std::vector<nghttp2_settings_entry>& settings = {}) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
      throw std::runtime_error("h2c: no callbacks");
    }
    const std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)>
        owned_callbacks(callbacks, &nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2ClientSession::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2ClientSession::on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2ClientSession::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2ClientSession::on_close);
    nghttp2_session* session = nullptr;
    if (nghttp2_session_client_new(&session, callbacks, this) != 0) {
      throw std::runtime_error("h2c: no session");
    }
    session_.reset(session);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  H2ClientSession(const H2ClientSession&) = delete;
  H2ClientSession& operator=(const H2ClientSession&) = delete;

  // Queues a request with `fields` (pseudo-fields first). With a body, its
  // DATA frames follow, the last one ending the stream unless `end_stream` is
  // false (the body then stays unfinished: nothing more is sent on the
  // stream). Without one, the HEADERS frame ends the stream when `end_stream`.
  // Returns the stream, negative when the session refuses.
  std::int32_t submit(const Fields& fields, std::optional<std::string> body, bool end_stream) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [name, value] : fields) {
      nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!body) {
      const std::uint8_t flags = end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
      return nghttp2_submit_headers(session_.get(), flags, -1, nullptr, nv.data(), nv.size(),
                                    nullptr);
    }
    auto source = std::make_unique<Body>(Body{std::move(*body), 0, end_stream});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = &H2ClientSession::read_body;
    const std::int32_t id =
        nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(), &provider, nullptr);
    if (id > 0) {
      bodies_[id] = std::move(source);
    }
    return id;
  }

  void reset(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }
  void goaway() {
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  // Queues a PING; ping_acked() turns true once its acknowledgement came.
  void ping() {
    ping_acked_ = false;
    nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr);
  }

  // What the session wants sent now, the connection preface first. Throws
  // when the session fails.
  std::string output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        throw std::runtime_error("h2c: session failed to send");
      }
      if (n == 0) {
        return out;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // Takes what the server sent; false when it is not valid HTTP/2.
  bool input(std::string_view bytes) {
    return nghttp2_session_mem_recv(session_.get(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  std::uint32_t remote_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_.get(), id);
  }

  bool ping_acked() const { return ping_acked_; }
  // Streams that closed since the last call, in order of closing.
  std::vector<std::int32_t> take_closed() { return std::exchange(closed_, {}); }

  // By stream.
  std::map<std::int32_t, Answer> answers;
  // Every frame received, in order.
  std::vector<Frame> frames;

 private:
  struct Body {
    std::string bytes;
    std::size_t sent = 0;
    bool end_stream = true;
  };

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    const std::size_t n = std::min(length, body.bytes.size() - body.sent);
    std::copy_n(body.bytes.data() + body.sent, n, buf);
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
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto& self = *static_cast<H2ClientSession*>(user_data);
    Answer& answer = self.answers[frame->hd.stream_id];
    std::string key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
      answer.status = std::move(text);
    } else {
      answer.headers.emplace_back(std::move(key), std::move(text));
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = *static_cast<H2ClientSession*>(user_data);
    std::uint32_t error_code = 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      error_code = frame->rst_stream.error_code;
      self.answers[frame->hd.stream_id].reset = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      error_code = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      self.ping_acked_ = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.answers[frame->hd.stream_id].ended = true;
    }
    self.frames.push_back(Frame{frame->hd.type, frame->hd.flags, frame->hd.stream_id, error_code});
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    auto& self = *static_cast<H2ClientSession*>(user_data);
    self.answers[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user_data) {
    auto& self = *static_cast<H2ClientSession*>(user_data);
    Answer& answer = self.answers[stream_id];
    answer.closed = true;
    answer.error_code = error_code;
    self.closed_.push_back(stream_id);
    self.bodies_.erase(stream_id);
    return 0;
  }

  std::map<std::int32_t, std::unique_ptr<Body>> bodies_;
  std::vector<std::int32_t> closed_;
  bool ping_acked_ = false;
  // Declared last, so that it goes first: until it is deleted its callbacks
  // may reach every member above.
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session_{nullptr,
                                                                            &nghttp2_session_del};
};

}  // namespace corvexis::testing
