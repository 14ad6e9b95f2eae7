#include "http2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "http2_stream_limit.hpp"
#include "http_date.hpp"
#include "router.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 200;
constexpr std::uint32_t kInitialWindow = 1'048'576;
constexpr std::uint32_t kMaxFrameSize = 16'384;
constexpr std::uint32_t kMaxHeaderListSize = 16'384;
// What each header field adds to the size of a header list.
constexpr std::size_t kHeaderFieldOverhead = 32;

bool is_cancelled(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

// One request stream: its head, the body data not yet taken by the handler,
// and the answer being sent.
struct Stream {
  explicit Stream(std::int32_t stream_id, const net::any_io_executor& executor)
      : id(stream_id), body_arrived(executor) {}

  std::int32_t id;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::size_t header_list_bytes = 0;

  // Body data received and not yet handed to the handler; `taken` holds the
  // chunk the handler has now.
  std::string pending;
  std::string taken;
  bool body_ended = false;
  // False once the answer no longer needs the body: later data is dropped.
  bool wants_body = true;
  // Cancelled whenever body data arrives, the body ends or the stream closes.
  net::steady_timer body_arrived;

  bool task_running = false;
  bool closed = false;
  net::cancellation_signal abandon;

  Response response;
  std::size_t body_sent = 0;
};

class Connection {
 public:
  Connection(net::ip::tcp::socket& socket)
      : socket_(socket), wake_(socket.get_executor()), limit_(kMaxConcurrentStreams) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  net::awaitable<void> run(boost::beast::flat_buffer& buffer);

  // Drops body data that the answer does not need.
  void drop_body(Stream& stream);
  // Sends the answer of a stream.
  void submit(Stream& stream, Response response);

  // Hands body data over to the handler: the client may send more.
  void consume(Stream& stream, std::size_t bytes) {
    nghttp2_session_consume(session_, stream.id, bytes);
    wake_writer();
  }

 private:
  bool start_session();
  Stream* find(std::int32_t stream_id);
  void wake_writer() { wake_.cancel(); }

  net::awaitable<void> read_loop();
  net::awaitable<void> write_loop();

  void on_request(Stream& stream);
  void on_task_done(std::int32_t stream_id);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void* user_data);

  net::ip::tcp::socket& socket_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  // Cancelled to wake the writer (and the final wait for stream tasks).
  net::steady_timer wake_;
  std::size_t running_tasks_ = 0;
  StreamLimit limit_;
};

// The body source of a stream's request: waits for body data and takes it.
net::awaitable<BodyChunk> next_stream_chunk(Connection* connection, Stream* stream) {
  for (;;) {
    if (stream->closed) {
      co_return tl::unexpected(std::string("stream closed before the body was complete"));
    }
    if (!stream->pending.empty()) {
      stream->taken.swap(stream->pending);
      stream->pending.clear();
      connection->consume(*stream, stream->taken.size());
      co_return std::string_view(stream->taken);
    }
    if (stream->body_ended) {
      co_return std::string_view();
    }
    stream->body_arrived.expires_at(net::steady_timer::time_point::max());
    // Woken by data, the end of the body, or the stream closing.
    co_await stream->body_arrived.async_wait(nothrow);
  }
}

// The task of one request stream: its handler, then its answer.
net::awaitable<void> run_stream(Connection* self, Stream* stream, Dispatch dispatch) {
  // Run outside the nghttp2 callback that started this task.
  const auto executor = co_await net::this_coro::executor;
  co_await net::post(executor, net::use_awaitable);
  // The body source refers to this frame only.
  struct Source {
    Connection* self;
    Stream* stream;
  } source{self, stream};
  const std::optional<std::string_view> content_type = stream->content_type;
  Request request{stream->method, stream->path, content_type,
                  [&source] { return next_stream_chunk(source.self, source.stream); }};
  Response response = co_await answer(dispatch, std::move(request));
  if (!stream->closed) {
    self->drop_body(*stream);
    self->submit(*stream, std::move(response));
  }
}

bool Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open again only as the handler takes body data, so a connection
  // never holds more than its window of unread body.
  nghttp2_option_set_no_auto_window_update(option, 1);
  StreamLimit::configure(option);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  const std::array<nghttp2_settings_entry, 4> settings = {{
      // The SETTINGS frame on the wire says kMaxConcurrentStreams (limit_).
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, StreamLimit::kUnlimited},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) !=
      0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kInitialWindow) ==
         0;
}

Stream* Connection::find(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

net::awaitable<void> Connection::run(boost::beast::flat_buffer& buffer) {
  if (!start_session()) {
    co_return;
  }
  const auto first = buffer.cdata();
  if (nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(first.data()),
                               first.size()) < 0) {
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  buffer.consume(buffer.size());
  co_await (read_loop() || write_loop());

  // The connection is gone: abandon every request still in flight and wait
  // until their tasks have ended, since they use this connection's state.
  boost::system::error_code ignored;
  socket_.close(ignored);
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->body_arrived.cancel();
    if (stream->task_running) {
      stream->abandon.emit(net::cancellation_type::terminal);
    }
  }
  while (running_tasks_ > 0) {
    wake_.expires_at(net::steady_timer::time_point::max());
    co_await wake_.async_wait(nothrow);
  }
}

net::awaitable<void> Connection::read_loop() {
  std::vector<std::uint8_t> in(kReadBytes);
  for (;;) {
    if (nghttp2_session_want_read(session_) == 0) {
      // Nothing more is expected: stay until the writer has finished.
      net::steady_timer forever(socket_.get_executor(), net::steady_timer::time_point::max());
      co_await forever.async_wait(nothrow);
      co_return;
    }
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(in), nothrow);
    if (ec) {
      co_return;
    }
    if (nghttp2_session_mem_recv(session_, in.data(), n) < 0) {
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    wake_writer();
  }
}

net::awaitable<void> Connection::write_loop() {
  std::string out;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBatchBytes) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        co_return;
      }
      if (n == 0) {
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      limit_.announce(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
      auto [ec, n] = co_await net::async_write(socket_, net::buffer(out), nothrow);
      if (ec) {
        co_return;
      }
      continue;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      co_return;
    }
    wake_.expires_at(net::steady_timer::time_point::max());
    co_await wake_.async_wait(nothrow);
    // Awaited apart, never inside a larger expression (g++ 12 miscompiles that).
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (is_cancelled(state)) {
      co_return;
    }
  }
}

void Connection::on_request(Stream& stream) {
  if (stream.header_list_bytes > kMaxHeaderListSize) {
    // Refused by the protocol layer itself, like an oversized HTTP/1 head.
    drop_body(stream);
    Response refused{431, {{"content-length", "0"}}, {}};
    submit(stream, std::move(refused));
    return;
  }
  const Dispatch dispatch = route(stream.method, stream.path);
  if (!may_wait(dispatch)) {
    drop_body(stream);
    submit(stream, answer_now(dispatch));
    return;
  }
  stream.task_running = true;
  ++running_tasks_;
  net::co_spawn(socket_.get_executor(), run_stream(this, &stream, dispatch),
                net::bind_cancellation_slot(stream.abandon.slot(),
                                            [this, id = stream.id](std::exception_ptr) {
                                              if (Stream* done = find(id)) {
                                                done->task_running = false;
                                              }
                                              // The task's frame is still being torn down
                                              // and uses the stream's cancellation slot.
                                              net::post(socket_.get_executor(),
                                                        [this, id] { on_task_done(id); });
                                            }));
}

void Connection::on_task_done(std::int32_t stream_id) {
  --running_tasks_;
  Stream* stream = find(stream_id);
  if (stream != nullptr) {
    drop_body(*stream);
    if (stream->closed) {
      streams_.erase(stream_id);
    }
  }
  wake_writer();
}

void Connection::drop_body(Stream& stream) {
  if (!stream.pending.empty() && session_ != nullptr) {
    nghttp2_session_consume(session_, stream.id, stream.pending.size());
    wake_writer();
  }
  stream.pending.clear();
  stream.pending.shrink_to_fit();
  stream.wants_body = false;
}

void Connection::submit(Stream& stream, Response response) {
  stream.response = std::move(response);
  const std::string status = std::to_string(stream.response.status);
  const std::string_view date = http_date_now();
  std::vector<nghttp2_nv> fields;
  fields.reserve(stream.response.headers.size() + 2);
  const auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back(nghttp2_nv{
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
        value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const Header& header : stream.response.headers) {
    add(header.name, header.value);
  }
  add("date", date);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_response_body;
  // The fields are copied by nghttp2; the body is read from the stream.
  nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                          stream.response.body.empty() ? nullptr : &provider);
  wake_writer();
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                 void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  const std::int32_t id = frame->hd.stream_id;
  if (!self.limit_.admit()) {
    // One stream too many: refused alone, the others go on. It gets no Stream,
    // so its fields are ignored and its body data consumed as they come.
    const int refused =
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return refused == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  self.streams_[id] = std::make_unique<Stream>(id, self.socket_.get_executor());
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value,
                          std::size_t value_length, std::uint8_t, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) {
    return 0;
  }
  stream->header_list_bytes += name_length + value_length + kHeaderFieldOverhead;
  if (stream->header_list_bytes > kMaxHeaderListSize) {
    return 0;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":method") {
    stream->method = text;
  } else if (key == ":path") {
    stream->path = text;
  } else if (key == "content-type" && !stream->content_type) {
    stream->content_type = std::string(text);
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) {
    return 0;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->body_ended = true;
    stream->body_arrived.cancel();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self.on_request(*stream);
  }
  return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t length,
                                   void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr || !stream->wants_body) {
    nghttp2_session_consume(session, stream_id, length);
    return 0;
  }
  stream->pending.append(reinterpret_cast<const char*>(data), length);
  stream->body_arrived.cancel();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  Stream* stream = self.find(stream_id);
  if (stream == nullptr) {
    return 0;
  }
  self.limit_.release();
  // Body data the handler never took still counts against the connection.
  self.drop_body(*stream);
  stream->closed = true;
  if (stream->task_running) {
    // Reset by the client: the request and its chat turn are abandoned. The
    // stream goes once its task has ended.
    stream->body_arrived.cancel();
    stream->abandon.emit(net::cancellation_type::terminal);
  } else {
    self.streams_.erase(stream_id);
  }
  return 0;
}

ssize_t Connection::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                       std::size_t length, std::uint32_t* data_flags,
                                       nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::string& body = stream.response.body;
  const std::size_t n = std::min(length, body.size() - stream.body_sent);
  std::memcpy(buf, body.data() + stream.body_sent, n);
  stream.body_sent += n;
  if (stream.body_sent == body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

net::awaitable<void> serve_http2(net::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  Connection connection(socket);
  co_await connection.run(buffer);
}

}  // namespace corvexis::server
