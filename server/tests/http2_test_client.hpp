#pragma once

// The client side of HTTP/2 in tests: an nghttp2 client session that makes the
// bytes of requests and reads what the server sent back.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nghttp2_handles.hpp"

namespace corvexis::server::testing {

class Http2TestClient {
 public:
  // What came back on one stream.
  struct Answer {
    std::string status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool ended = false;
    bool reset = false;
  };

  // One frame received, as nghttp2 delivered it.
  struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream_id;
    std::uint32_t error_code;
  };

  Http2TestClient() {
    nghttp2_session_callbacks* created_callbacks = nullptr;
    nghttp2_session_callbacks_new(&created_callbacks);
    const Nghttp2Callbacks callbacks(created_callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data_chunk_recv);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, callbacks.get(), this);
    session_.reset(session);
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  Http2TestClient(const Http2TestClient&) = delete;
  Http2TestClient& operator=(const Http2TestClient&) = delete;

  // Queues a request, its body too when there is one; returns its stream.
  // Without a body the stream ends with the headers unless `end_stream` is
  // false (the body then never comes).
  std::int32_t request(std::string_view method, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& extra = {},
                       bool end_stream = true, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(method)},
                                                               {":path", std::string(path)},
                                                               {":scheme", "http"},
                                                               {":authority", "a"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : fields) {
      nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                              reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!body.empty()) {
      bodies_.push_back(PendingBody{std::move(body), 0});
      nghttp2_data_provider provider{};
      provider.source.ptr = &bodies_.back();
      provider.read_callback = read_body;
      return nghttp2_submit_request(session_.get(), nullptr, nv.data(), nv.size(), &provider,
                                    nullptr);
    }
    const std::uint8_t flags = end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE;
    return nghttp2_submit_headers(session_.get(), flags, -1, nullptr, nv.data(), nv.size(),
                                  nullptr);
  }

  void reset(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }

  // What the client wants sent, the connection preface first.
  std::string output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n <= 0) {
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

  std::map<std::int32_t, Answer> answers;
  std::vector<Frame> frames;

 private:
  struct PendingBody {
    std::string text;
    std::size_t sent;
  };

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<PendingBody*>(source->ptr);
    const std::size_t n = std::min(length, body.text.size() - body.sent);
    std::copy_n(body.text.data() + body.sent, n, buf);
    body.sent += n;
    if (body.sent == body.text.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    auto& self = *static_cast<Http2TestClient*>(user_data);
    Answer& answer = self.answers[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
      answer.status = text;
    } else {
      answer.headers.emplace_back(key, text);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = *static_cast<Http2TestClient*>(user_data);
    std::uint32_t error_code = 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      error_code = frame->rst_stream.error_code;
      self.answers[frame->hd.stream_id].reset = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      error_code = frame->goaway.error_code;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.answers[frame->hd.stream_id].ended = true;
    }
    self.frames.push_back(Frame{frame->hd.type, frame->hd.flags, frame->hd.stream_id, error_code});
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data) {
    auto& self = *static_cast<Http2TestClient*>(user_data);
    self.answers[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // The bodies being sent; a list, so that they stay where they are.
  std::list<PendingBody> bodies_;
  // Last, so that it is freed first.
  Nghttp2Session session_;
};

}  // namespace corvexis::server::testing
