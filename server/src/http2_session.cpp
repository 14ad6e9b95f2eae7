#include "http2_session.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "body_budget.hpp"
#include "corvexis/support/faults.hpp"
#include "http_date.hpp"
#include "nothrow.hpp"

namespace corvexis::server {

namespace net = boost::asio;

// One request stream: its head, the body data not yet taken by the handler,
// and the answer being sent.
struct Http2Stream {
  explicit Http2Stream(std::int32_t stream_id, const net::any_io_executor& executor)
      : id(stream_id),
        body_arrived(executor),
        share(BodyBudget::process(), BodyBudget::kStreamFreeShareBytes) {}

  std::int32_t id;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  Authorization authorization;
  // nghttp2 has checked that a "content-length" is a number, and checks that
  // the body matches it.
  std::optional<std::uint64_t> content_length;
  std::size_t header_list_bytes = 0;
  // What the header block being received (the request's, then its
  // trailers') has decoded to, every field counted, those nghttp2 ignores
  // too.
  std::size_t decoded_bytes = 0;

  // Body data received and not yet handed to the handler; `taken` holds the
  // chunk the handler has now.
  std::string pending;
  std::string taken;
  bool body_ended = false;
  // False once the answer no longer needs the body: later data is dropped.
  bool wants_body = true;
  // Cancelled whenever body data arrives, the body ends or the stream closes.
  net::steady_timer body_arrived;
  // What the body taken by the handler holds of the process's budget.
  BodyShare share;

  bool task_running = false;
  bool closed = false;
  // Reset by the server because its answer found no room: the turn is
  // abandoned, and whatever it answers is dropped.
  bool given_up = false;
  // The request's route while its turn waits for the client to be able to
  // receive something.
  std::optional<Dispatch> deferred;
  net::cancellation_signal abandon;

  // The answer being sent: `response`, or one of the router's prepared
  // answers, which outlive every stream.
  Response response;
  const Response* answer = nullptr;
  std::size_t body_sent = 0;
  // What the answer holds of the connection's answers.
  ConnectionAnswers::Hold held;
};

namespace {

// What each header field adds to the size of a header list.
constexpr std::size_t kHeaderFieldOverhead = 32;
// Frames queued to be sent beyond which a client's frames on closed streams
// are no longer answered one by one: the connection ends instead (nghttp2
// ends it at the same count of queued PING and SETTINGS acknowledgements).
constexpr std::size_t kMaxQueuedFrames = 1000;
// A setting is a 16-bit identifier followed by a 32-bit value.
constexpr std::size_t kSettingBytes = 6;

static_assert(StreamHistory::kRemembered == 2 * Http2Session::kMaxConcurrentStreams,
              "the stream history remembers twice the streams that can be open at once");

// Runs the body of an nghttp2 callback. No exception may cross nghttp2's C
// code: one is recorded and becomes a callback failure, which ends the
// connection.
template <class Body>
int guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_fault(FaultSite::kHttp2Callback, std::current_exception());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// The body source of a stream's request: waits for body data and takes it.
net::awaitable<BodyChunk> next_stream_chunk(Http2Session* session, Http2Stream* stream) {
  for (;;) {
    if (stream->closed) {
      co_return tl::unexpected(std::string("stream closed before the body was complete"));
    }
    if (!stream->pending.empty()) {
      // Taking the data lets the client send more: past the stream's free
      // share, it waits for room in the process's budget first.
      const std::size_t bytes = stream->pending.size();
      const bool room = co_await stream->share.reserve(bytes);
      if (!room) {
        co_return tl::unexpected(std::string("stream abandoned while waiting for room"));
      }
      stream->share.keep(bytes);
      if (stream->closed) {
        continue;
      }
      stream->taken.assign(stream->pending, 0, bytes);
      stream->pending.erase(0, bytes);
      session->consume(*stream, bytes);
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
net::awaitable<void> run_stream(Http2Session* session, Http2Stream* stream, Dispatch dispatch,
                                AnswerFunction answer_request) {
  // Run outside the nghttp2 callback that started this task.
  const auto executor = co_await net::this_coro::executor;
  co_await net::post(executor, net::use_awaitable);
  // The body source refers to this frame only.
  struct Source {
    Http2Session* session;
    Http2Stream* stream;
  } source{session, stream};
  const std::optional<std::string_view> content_type = stream->content_type;
  Request request{stream->method, stream->path, content_type,
                  [&source] { return next_stream_chunk(source.session, source.stream); }};
  request.content_length = stream->content_length;
  Response response = co_await answer_request(dispatch, std::move(request));
  if (!stream->closed && !stream->given_up) {
    session->drop_body(*stream);
    session->submit(*stream, std::move(response));
  }
}

}  // namespace

Http2Session::Http2Session(const net::any_io_executor& executor, AnswerFunction answer_request,
                           ApiAccess access, AnswerBudget& answer_budget)
    : executor_(executor),
      answer_request_(answer_request),
      access_(access),
      wake_(executor),
      answers_(answer_budget),
      limit_(kMaxConcurrentStreams) {}

// The nghttp2 session goes first, while the streams it knows of are still
// there.
Http2Session::~Http2Session() { session_.reset(); }

Nghttp2Callbacks Http2Session::make_callbacks() {
  nghttp2_session_callbacks* created = nullptr;
  if (nghttp2_session_callbacks_new(&created) != 0) {
    return nullptr;
  }
  Nghttp2Callbacks callbacks(created);
  nghttp2_session_callbacks_set_on_begin_headers_callback(created, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(created, on_header);
  nghttp2_session_callbacks_set_on_invalid_header_callback(created, on_invalid_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(created, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(created, on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(created, on_frame_not_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(created, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(created, on_stream_close);
  return callbacks;
}

Nghttp2Option Http2Session::make_option() {
  nghttp2_option* created = nullptr;
  if (nghttp2_option_new(&created) != 0) {
    return nullptr;
  }
  Nghttp2Option option(created);
  // Windows open again only as the handler takes body data, so a connection
  // never holds more than its window of unread body.
  nghttp2_option_set_no_auto_window_update(created, 1);
  StreamLimit::configure(created);
  return option;
}

bool Http2Session::start() {
  // Made once for the process: nghttp2 copies both into each session, and
  // neither changes after it is made.
  static const Nghttp2Callbacks callbacks = make_callbacks();
  static const Nghttp2Option option = make_option();
  if (callbacks == nullptr || option == nullptr) {
    return false;
  }
  nghttp2_session* created_session = nullptr;
  if (nghttp2_session_server_new2(&created_session, callbacks.get(), this, option.get()) != 0) {
    return false;
  }
  session_.reset(created_session);
  const std::array<nghttp2_settings_entry, 4> settings = {{
      // The SETTINGS frame on the wire says kMaxConcurrentStreams (limit_).
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, StreamLimit::kUnlimited},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  }};
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(),
                              settings.size()) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                               kInitialWindow) == 0;
}

void Http2Session::receive(std::span<const std::uint8_t> bytes) {
  // Handed over a frame at a time, so that each frame is judged with the
  // stream states that the frames before it left. A frame header goes over
  // in one piece however the bytes came: nghttp2 counts a CONTINUATION frame
  // each time it is handed part of its header, so a header cut between two
  // reads would count twice against its limit of CONTINUATION frames.
  while (!bytes.empty()) {
    const std::size_t held = inbound_.partial_header_bytes();
    const InboundFrames::Step step = inbound_.next(bytes);
    const std::span<const std::uint8_t> piece = bytes.first(step.bytes);
    bytes = bytes.subspan(step.bytes);
    // The piece is the rest of a payload (or of the preface), then the bytes
    // of the next frame header that it holds.
    const std::size_t header_part = step.header ? InboundFrames::kFrameHeaderBytes - held
                                                : inbound_.partial_header_bytes() - held;
    if (!hand_on_payload(piece.first(piece.size() - header_part))) {
      break;
    }
    if (step.header) {
      if (!hand_on(inbound_.last_header())) {
        break;
      }
      check_stream_state(*step.header);
      hold_settings(*step.header);
    }
  }
  // A WINDOW_UPDATE or SETTINGS may have opened windows.
  start_deferred();
  wake_writer();
}

bool Http2Session::hand_on(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return true;
  }
  if (nghttp2_session_mem_recv(session_.get(), bytes.data(), bytes.size()) < 0) {
    end_connection(NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

void Http2Session::hold_settings(const InboundFrames::Header& frame) {
  // Only values can raise a window; a frame nghttp2 refuses by its header
  // (wrong size, or on a stream) is left to nghttp2.
  if (frame.type != NGHTTP2_SETTINGS || (frame.flags & NGHTTP2_FLAG_ACK) != 0 ||
      frame.stream_id != 0 || frame.length == 0 || frame.length > kMaxFrameSize ||
      frame.length % kSettingBytes != 0) {
    return;
  }
  held_settings_.clear();
  settings_left_ = frame.length;
}

bool Http2Session::hand_on_payload(std::span<const std::uint8_t> bytes) {
  if (settings_left_ == 0) {
    return hand_on(bytes);
  }
  // A payload piece never reaches past its frame.
  held_settings_.insert(held_settings_.end(), bytes.begin(), bytes.end());
  settings_left_ -= bytes.size();
  if (settings_left_ > 0) {
    return true;
  }
  if (settings_overflow_a_window(held_settings_)) {
    // RFC 9113 section 6.9.2: a connection error, where nghttp2 would reset
    // each stream whose window overflows and go on.
    end_connection(NGHTTP2_FLOW_CONTROL_ERROR);
    return false;
  }
  return hand_on(held_settings_);
}

bool Http2Session::settings_overflow_a_window(std::span<const std::uint8_t> payload) const {
  constexpr std::int64_t kMaxWindow = 0x7fffffff;
  // Every stream's window moves by the same amount: the widest one decides.
  // nghttp2 gives a window below zero as zero, which can only make it seem
  // narrower than it is, never wider.
  std::int64_t widest = -1;
  for (const auto& [id, stream] : streams_) {
    widest = std::max<std::int64_t>(
        widest, nghttp2_session_get_stream_remote_window_size(session_.get(), id));
  }
  if (widest < 0) {
    return false;
  }
  std::int64_t initial =
      nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  for (std::size_t at = 0; at + kSettingBytes <= payload.size(); at += kSettingBytes) {
    const auto id = static_cast<std::uint16_t>(payload[at] << 8 | payload[at + 1]);
    const std::int64_t value = static_cast<std::int64_t>(payload[at + 2]) << 24 |
                               static_cast<std::int64_t>(payload[at + 3]) << 16 |
                               static_cast<std::int64_t>(payload[at + 4]) << 8 | payload[at + 5];
    // A value beyond the largest window is nghttp2's to refuse.
    if (id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE || value > kMaxWindow) {
      continue;
    }
    // nghttp2 applies the values in order, each from the one before.
    widest += value - initial;
    initial = value;
    if (widest > kMaxWindow) {
      return true;
    }
  }
  return false;
}

void Http2Session::check_stream_state(const InboundFrames::Header& frame) {
  if (frame.type != NGHTTP2_DATA && frame.type != NGHTTP2_HEADERS) {
    return;
  }
  if (nghttp2_session_find_stream(session_.get(), frame.stream_id) != nullptr) {
    // Open (or being opened by this very frame): nghttp2 judges it.
    if (frame.type == NGHTTP2_HEADERS) {
      history_.headers_seen(frame.stream_id);
    }
    return;
  }
  const StreamHistory::Verdict verdict = history_.verdict(frame.type, frame.stream_id);
  if (frame.type == NGHTTP2_HEADERS) {
    history_.headers_seen(frame.stream_id);
  }
  switch (verdict) {
    case StreamHistory::Verdict::kPass:
      return;
    case StreamHistory::Verdict::kProtocolError:
      end_connection(NGHTTP2_PROTOCOL_ERROR);
      return;
    case StreamHistory::Verdict::kStreamClosedError:
      end_connection(NGHTTP2_STREAM_CLOSED);
      return;
    case StreamHistory::Verdict::kResetStream:
      if (nghttp2_session_get_outbound_queue_size(session_.get()) >= kMaxQueuedFrames) {
        end_connection(NGHTTP2_ENHANCE_YOUR_CALM);
      } else {
        reset_stream(frame.stream_id, NGHTTP2_STREAM_CLOSED);
      }
      return;
  }
}

bool Http2Session::send(std::string& out, std::size_t limit) {
  const std::size_t start = out.size();
  while (out.size() < limit) {
    if (broken_) {
      return false;
    }
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  limit_.announce(
      std::span(reinterpret_cast<std::uint8_t*>(out.data()) + start, out.size() - start));
  // Answer bytes taken by the socket may have brought the connection back
  // within its free share.
  start_deferred();
  return true;
}

bool Http2Session::wants_read() const {
  return !broken_ && nghttp2_session_want_read(session_.get()) != 0;
}

bool Http2Session::wants_write() const {
  return !broken_ && nghttp2_session_want_write(session_.get()) != 0;
}

net::awaitable<void> Http2Session::wait_for_work() {
  wake_.expires_at(net::steady_timer::time_point::max());
  co_await wake_.async_wait(nothrow);
}

net::awaitable<void> Http2Session::abandon_all() {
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

Http2Stream* Http2Session::find(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::end_connection(std::uint32_t error_code) {
  if (nghttp2_session_terminate_session(session_.get(), error_code) != 0) {
    broken_ = true;
  }
  wake_writer();
}

void Http2Session::reset_stream(std::int32_t stream_id, std::uint32_t error_code) {
  if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, error_code) != 0) {
    end_connection(NGHTTP2_INTERNAL_ERROR);
  }
  wake_writer();
}

int Http2Session::charge_header_field(const nghttp2_frame* frame, std::size_t field_bytes) {
  if (frame->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  Http2Stream* stream = find(frame->hd.stream_id);
  if (stream == nullptr) {
    // A stream refused by the stream limit, already reset: the rest of its
    // block is decoded, for the compression state, without being looked at.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  stream->decoded_bytes += field_bytes;
  if (stream->decoded_bytes <= kMaxDecodedHeaderBytes) {
    return 0;
  }
  // Fields taken from the dynamic table cost a byte or two on the wire each
  // and nghttp2 checks every byte they decode to. A block this far past the
  // advertised list limit ends the connection: the rest of it is not decoded
  // at all (decoding it unchecked, for the compression state, would still
  // cost a table lookup per byte on the wire).
  end_connection(NGHTTP2_ENHANCE_YOUR_CALM);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

void Http2Session::on_request(Http2Stream& stream) {
  if (stream.header_list_bytes > kMaxHeaderListSize) {
    // Refused by the protocol layer itself, like an oversized HTTP/1 head.
    drop_body(stream);
    Response refused{431, {{"content-length", "0"}}, {}};
    submit(stream, std::move(refused));
    return;
  }
  const Dispatch dispatch = route(stream.method, stream.path, access_.check(stream.authorization));
  if (!may_wait(dispatch)) {
    drop_body(stream);
    if (const std::optional<std::size_t> prepared = prepared_answer(dispatch)) {
      submit_answer(stream, prepared_answers()[*prepared], true);
    } else {
      submit(stream, answer_now(dispatch));
    }
    return;
  }
  if (!may_start(stream)) {
    // No turn is started for a client that can take nothing of its answer
    // yet, nor while the connection holds more answers than its free share:
    // the stream waits with its head (and at most its window of body) until
    // a WINDOW_UPDATE or SETTINGS opens its windows and the client has taken
    // enough.
    stream.deferred = dispatch;
    ++deferred_streams_;
    return;
  }
  start_task(stream, dispatch);
}

bool Http2Session::can_receive(const Http2Stream& stream) const {
  return nghttp2_session_get_stream_remote_window_size(session_.get(), stream.id) > 0 &&
         nghttp2_session_get_remote_window_size(session_.get()) > 0;
}

bool Http2Session::may_start(const Http2Stream& stream) const {
  return answers_.within_free_share() && can_receive(stream);
}

void Http2Session::start_deferred() {
  // The free share is the connection's: while it is spent no stream may
  // start, and starting one spends nothing until its task runs.
  if (deferred_streams_ == 0 || !answers_.within_free_share()) {
    return;
  }
  for (auto& [id, stream] : streams_) {
    if (stream->deferred && !stream->closed && may_start(*stream)) {
      const Dispatch dispatch = *stream->deferred;
      stream->deferred.reset();
      --deferred_streams_;
      start_task(*stream, dispatch);
    }
  }
}

void Http2Session::start_task(Http2Stream& stream, const Dispatch& dispatch) {
  net::co_spawn(executor_, run_stream(this, &stream, dispatch, answer_request_),
                net::bind_cancellation_slot(
                    stream.abandon.slot(), [this, id = stream.id](std::exception_ptr fault) {
                      if (Http2Stream* done = find(id)) {
                        done->task_running = false;
                      }
                      // The task's frame is still being torn down and uses
                      // the stream's cancellation slot.
                      net::post(executor_,
                                [this, id, error = std::move(fault)] { on_task_done(id, error); });
                    }));
  // Counted once started: a task that could not be started (co_spawn threw)
  // would never end, and the connection would wait for it. It cannot have
  // ended yet, since it first posts itself.
  stream.task_running = true;
  ++running_tasks_;
}

void Http2Session::on_task_done(std::int32_t stream_id, std::exception_ptr fault) {
  --running_tasks_;
  // Recorded whether or not its client still waits: a closed stream's fault
  // would leave no other trace. A cancelled task is no fault.
  report_fault(FaultSite::kRequestHandler, fault);
  Http2Stream* stream = find(stream_id);
  if (stream != nullptr) {
    drop_body(*stream);
    // The handler, and the body it held, are gone; the answer may wait for
    // its client long.
    stream->share.give_back_all();
    if (stream->closed) {
      streams_.erase(stream_id);
    } else if (fault && !stream->given_up) {
      // The handler failed and its client still waits for the answer: the
      // connection ends, with every stream on it.
      end_connection(NGHTTP2_INTERNAL_ERROR);
    }
  }
  if (running_tasks_ == 0 && gave_up_) {
    // Every turn of the streams given up has ended. What they read from
    // Ollama is free again; the allocator would keep it for later use, and
    // such a client may come back again and again.
    gave_up_ = false;
    malloc_trim(0);
  }
  wake_writer();
}

void Http2Session::consume(Http2Stream& stream, std::size_t bytes) {
  if (nghttp2_session_consume(session_.get(), stream.id, bytes) != 0) {
    end_connection(NGHTTP2_INTERNAL_ERROR);
  }
  wake_writer();
}

void Http2Session::drop_body(Http2Stream& stream) {
  if (!stream.pending.empty() && session_ != nullptr) {
    consume(stream, stream.pending.size());
  }
  stream.pending.clear();
  stream.pending.shrink_to_fit();
  stream.wants_body = false;
}

void Http2Session::submit(Http2Stream& stream, Response response) {
  const std::optional<ConnectionAnswers::Hold> held = answers_.hold(response.body.size());
  if (!held) {
    give_up(stream);
    return;
  }
  stream.held = *held;
  stream.response = std::move(response);
  submit_answer(stream, stream.response, false);
}

void Http2Session::give_up(Http2Stream& stream) {
  // The connection is full and its client has not taken what it holds: the
  // answers still being worked out for newer streams would find no room
  // either. Older ones keep their turns, since the client may take bytes
  // before they end; answers already held are never dropped.
  std::vector<std::int32_t> newer;
  for (const auto& [id, other] : streams_) {
    if (id > stream.id && other->task_running && !other->closed && !other->given_up) {
      newer.push_back(id);
    }
  }
  std::sort(newer.begin(), newer.end(), std::greater<>());
  for (const std::int32_t id : newer) {
    give_up_one(*streams_.at(id), true);
  }
  // Its own turn has just ended.
  give_up_one(stream, false);
}

void Http2Session::give_up_one(Http2Stream& stream, bool abandon_turn) {
  stream.given_up = true;
  gave_up_ = true;
  drop_body(stream);
  if (abandon_turn) {
    // Abandoned now rather than once the reset is sent, which a client that
    // does not read may hold up: the upstream request is dropped at once.
    stream.body_arrived.cancel();
    stream.abandon.emit(net::cancellation_type::terminal);
  }
  reset_stream(stream.id, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Session::submit_answer(Http2Stream& stream, const Response& answer, bool prepared) {
  stream.answer = &answer;
  std::array<char, 16> status{};
  const auto [status_end, status_error] =
      std::to_chars(status.data(), status.data() + status.size(), answer.status);
  const std::string_view status_text(
      status.data(),
      status_error == std::errc() ? static_cast<std::size_t>(status_end - status.data()) : 0);
  const std::string_view date = http_date_now();
  // Most answers have a few fields: their list stays on the stack.
  constexpr std::size_t kInlineFields = 16;
  std::array<nghttp2_nv, kInlineFields> inline_fields;
  std::vector<nghttp2_nv> more_fields;
  const std::size_t count = answer.headers.size() + 2;
  nghttp2_nv* fields = inline_fields.data();
  if (count > kInlineFields) {
    more_fields.resize(count);
    fields = more_fields.data();
  }
  std::size_t added = 0;
  // Names are copied by nghttp2 unless they outlive the stream's frames: the
  // literals and the answer's own fields, kept in the stream, do. Values are
  // copied too, except those of a prepared answer, which outlive everything.
  const auto add = [&fields, &added](std::string_view name, std::string_view value,
                                     std::uint8_t flags) {
    fields[added++] =
        nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), static_cast<std::uint8_t>(NGHTTP2_NV_FLAG_NO_COPY_NAME | flags)};
  };
  add(":status", status_text, NGHTTP2_NV_FLAG_NONE);
  const std::uint8_t kept = prepared ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE;
  for (const Header& header : answer.headers) {
    add(header.name, header.value, kept);
  }
  add("date", date, NGHTTP2_NV_FLAG_NONE);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_response_body;
  // The body is read from the stream's answer.
  if (nghttp2_submit_response(session_.get(), stream.id, fields, added,
                              answer.body.empty() ? nullptr : &provider) != 0) {
    // The client would wait for this answer forever.
    reset_stream(stream.id, NGHTTP2_INTERNAL_ERROR);
  }
  wake_writer();
}

int Http2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user_data) {
  return guarded([&]() -> int {
    auto& self = *static_cast<Http2Session*>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      // Trailers: a header block of its own.
      if (Http2Stream* stream = self.find(frame->hd.stream_id)) {
        stream->decoded_bytes = 0;
      }
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    const std::int32_t id = frame->hd.stream_id;
    if (!self.limit_.admit()) {
      // One stream too many: refused alone, the others go on. It gets no
      // stream state, so its fields are ignored and its body data consumed as
      // they come.
      const int refused =
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return refused == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    self.streams_[id] = std::make_unique<Http2Stream>(id, self.executor_);
    return 0;
  });
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t name_length, const std::uint8_t* value,
                            std::size_t value_length, std::uint8_t, void* user_data) {
  return guarded([&]() -> int {
    auto& self = *static_cast<Http2Session*>(user_data);
    if (const int charged =
            self.charge_header_field(frame, name_length + value_length + kHeaderFieldOverhead);
        charged != 0) {
      return charged;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    Http2Stream* stream = self.find(frame->hd.stream_id);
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
    } else if (key == "authorization") {
      stream->authorization.add(text);
    } else if (key == "content-length") {
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (error == std::errc() && end == text.data() + text.size()) {
        stream->content_length = length;
      }
    }
    return 0;
  });
}

int Http2Session::on_invalid_header(nghttp2_session*, const nghttp2_frame* frame,
                                    const std::uint8_t*, std::size_t name_length,
                                    const std::uint8_t*, std::size_t value_length, std::uint8_t,
                                    void* user_data) {
  return guarded([&]() -> int {
    // A field nghttp2 ignores costs what it checked; ignored it stays.
    auto& self = *static_cast<Http2Session*>(user_data);
    return self.charge_header_field(frame, name_length + value_length + kHeaderFieldOverhead);
  });
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&]() -> int {
    auto& self = *static_cast<Http2Session*>(user_data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self.last_reset_ = frame->hd.stream_id;
      self.last_reset_end_ = StreamHistory::End::kResetByClient;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    Http2Stream* stream = self.find(frame->hd.stream_id);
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
  });
}

int Http2Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                void* user_data) {
  return guarded([&]() -> int {
    auto& self = *static_cast<Http2Session*>(user_data);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self.last_reset_ = frame->hd.stream_id;
      self.last_reset_end_ = StreamHistory::End::kResetByServer;
      if (nghttp2_session_find_stream(session, frame->hd.stream_id) == nullptr) {
        // A reset of a stream already closed: what the client still sends on
        // it is ignored from now on.
        self.history_.closed(frame->hd.stream_id, StreamHistory::End::kResetByServer);
      }
    }
    return 0;
  });
}

int Http2Session::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame,
                                    int lib_error_code, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || lib_error_code == NGHTTP2_ERR_STREAM_CLOSED ||
      lib_error_code == NGHTTP2_ERR_STREAM_CLOSING) {
    // Nobody waits for it: the stream is gone, or the frame belonged to the
    // connection, which nghttp2 ends itself when that is fatal.
    return 0;
  }
  // An answer's head that could not go out: the client would wait for it
  // forever.
  self.reset_stream(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t length,
                                     void* user_data) {
  return guarded([&]() -> int {
    auto& self = *static_cast<Http2Session*>(user_data);
    Http2Stream* stream = self.find(stream_id);
    if (stream == nullptr || !stream->wants_body) {
      if (nghttp2_session_consume(self.session_.get(), stream_id, length) != 0) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    stream->pending.append(reinterpret_cast<const char*>(data), length);
    stream->body_arrived.cancel();
    return 0;
  });
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                  void* user_data) {
  return guarded([&]() -> int {
    auto& self = *static_cast<Http2Session*>(user_data);
    self.history_.closed(stream_id, self.last_reset_ == stream_id ? self.last_reset_end_
                                                                  : StreamHistory::End::kBothEnded);
    Http2Stream* stream = self.find(stream_id);
    if (stream == nullptr) {
      return 0;
    }
    self.limit_.release();
    // Body data the handler never took still counts against the connection,
    // and an answer not sent against its answers.
    self.drop_body(*stream);
    self.answers_.release(stream->held);
    stream->closed = true;
    if (stream->deferred) {
      stream->deferred.reset();
      --self.deferred_streams_;
    }
    if (stream->task_running) {
      // Reset by the client: the request and its chat turn are abandoned
      // (one given up was abandoned already). The stream goes once its task
      // has ended.
      stream->body_arrived.cancel();
      if (!stream->given_up) {
        stream->abandon.emit(net::cancellation_type::terminal);
      }
    } else {
      self.streams_.erase(stream_id);
    }
    return 0;
  });
}

ssize_t Http2Session::read_response_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                         std::size_t length, std::uint32_t* data_flags,
                                         nghttp2_data_source* source, void* user_data) {
  auto& self = *static_cast<Http2Session*>(user_data);
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  const std::string& body = stream.answer->body;
  const std::size_t n = std::min(length, body.size() - stream.body_sent);
  std::memcpy(buf, body.data() + stream.body_sent, n);
  stream.body_sent += n;
  self.answers_.sent(stream.held, n);
  if (stream.body_sent == body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace corvexis::server
