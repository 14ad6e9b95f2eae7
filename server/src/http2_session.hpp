#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "answer_budget.hpp"
#include "api_access.hpp"
#include "http2_inbound_frames.hpp"
#include "http2_stream_history.hpp"
#include "http2_stream_limit.hpp"
#include "nghttp2_handles.hpp"
#include "router.hpp"

namespace corvexis::server {

struct Http2Stream;

// The HTTP/2 protocol of one connection, without its socket: the bytes the
// client sent go in (receive), the bytes to send come out (send). Each request
// stream is routed as it arrives; answers that may wait run as tasks of their
// own on the executor, one per stream, and are submitted when they end.
class Http2Session {
 public:
  static constexpr std::uint32_t kMaxConcurrentStreams = 200;
  static constexpr std::uint32_t kInitialWindow = 1'048'576;
  static constexpr std::uint32_t kMaxFrameSize = 16'384;
  static constexpr std::uint32_t kMaxHeaderListSize = 16'384;
  // What one header block may decode to before the rest of it is no longer
  // looked at (each field counted as in the list limit). A list past the
  // limit but within this is answered 431 once it is complete; a block past
  // this ends the connection with ENHANCE_YOUR_CALM at once.
  static constexpr std::size_t kMaxDecodedHeaderBytes = 4 * kMaxHeaderListSize;

  // Streams that `access` refuses are answered 401 from their head.
  explicit Http2Session(const boost::asio::any_io_executor& executor,
                        AnswerFunction answer_request = answer, ApiAccess access = {},
                        AnswerBudget& answer_budget = AnswerBudget::process());
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;
  ~Http2Session();

  // Sets up the protocol state and queues the server's SETTINGS; false when
  // that fails and the connection must end.
  bool start();

  // Takes bytes the client sent. A protocol error queues a GOAWAY.
  void receive(std::span<const std::uint8_t> bytes);

  // Appends what the session wants sent, until there is nothing more or `out`
  // holds at least `limit` bytes; false when the connection must end at once.
  bool send(std::string& out, std::size_t limit);

  // Whether the session still expects bytes from the client, and whether it
  // has, or may get, bytes to send. The connection ends when neither holds.
  bool wants_read() const;
  bool wants_write() const;

  // Waits until something to send may have come up (or until the task that
  // waits is cancelled).
  boost::asio::awaitable<void> wait_for_work();

  // The connection is gone: abandons every request still being answered and
  // waits until their tasks have ended, since they use this session's state.
  boost::asio::awaitable<void> abandon_all();

  // The streams whose answers are still being worked out.
  std::size_t running_tasks() const { return running_tasks_; }
  // The answer bytes held that the client has not taken yet.
  std::size_t unsent_answer_bytes() const { return answers_.unsent(); }

  // Hands body data over to the handler: the client may send more.
  void consume(Http2Stream& stream, std::size_t bytes);
  // Drops body data that the answer does not need.
  void drop_body(Http2Stream& stream);
  // Sends the answer of a stream, or gives the stream up when the answer
  // finds no room.
  void submit(Http2Stream& stream, Response response);

 private:
  static Nghttp2Callbacks make_callbacks();
  static Nghttp2Option make_option();

  Http2Stream* find(std::int32_t stream_id);
  void wake_writer() { wake_.cancel(); }
  // Ends the connection with a GOAWAY carrying `error_code`, or at once when
  // not even that can be queued.
  void end_connection(std::uint32_t error_code);
  // Resets one stream; the connection ends when that fails.
  void reset_stream(std::int32_t stream_id, std::uint32_t error_code);

  // Sends `answer` on the stream: its own response, or a prepared answer
  // (`prepared`), whose values nghttp2 need not copy.
  void submit_answer(Http2Stream& stream, const Response& answer, bool prepared);
  void on_request(Http2Stream& stream);
  // Whether the client can take any of the stream's answer now: the
  // stream's window and the connection's are open.
  bool can_receive(const Http2Stream& stream) const;
  // Whether a turn may start for the stream now: its client can receive and
  // the connection's unsent answers are within their free share.
  bool may_start(const Http2Stream& stream) const;
  // Starts the turns that waited for the client to be able to receive.
  void start_deferred();
  // An answer found no room: the stream is reset with ENHANCE_YOUR_CALM,
  // and so are, newest first, the newer streams whose turns still run
  // (abandoned, their upstream requests dropped).
  void give_up(Http2Stream& stream);
  // Resets a stream given up, abandoning its turn when it still runs.
  void give_up_one(Http2Stream& stream, bool abandon_turn);
  // Starts the task that answers the stream.
  void start_task(Http2Stream& stream, const Dispatch& dispatch);
  // Counts a decoded header field against its block's limit of work: 0 to
  // go on, or the callback failure to return (a refused stream's block is
  // decoded on without being looked at; past the limit the connection ends).
  int charge_header_field(const nghttp2_frame* frame, std::size_t field_bytes);
  // Looks at a frame whose header nghttp2 has just taken: one on a closed
  // stream gets the answer StreamHistory gives.
  void check_stream_state(const InboundFrames::Header& frame);
  // Hands bytes to nghttp2; false when the connection ends.
  bool hand_on(std::span<const std::uint8_t> bytes);
  // Hands on the payload bytes of the frame whose header came last, holding
  // a SETTINGS frame's values until all have come.
  bool hand_on_payload(std::span<const std::uint8_t> bytes);
  // A SETTINGS frame's values are looked at whole before nghttp2 takes them.
  void hold_settings(const InboundFrames::Header& frame);
  // Whether a new initial window in these SETTINGS values would take an
  // open stream's window past 2^31-1.
  bool settings_overflow_a_window(std::span<const std::uint8_t> payload) const;
  void on_task_done(std::int32_t stream_id, std::exception_ptr fault);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* user_data);
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t name_length,
                               const std::uint8_t* value, std::size_t value_length,
                               std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                               void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user_data);
  static ssize_t read_response_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                    std::size_t length, std::uint32_t* data_flags,
                                    nghttp2_data_source* source, void* user_data);

  boost::asio::any_io_executor executor_;
  AnswerFunction answer_request_;
  ApiAccess access_;
  Nghttp2Session session_;
  // Set when the session cannot even queue a GOAWAY: nothing more is read or
  // sent.
  bool broken_ = false;
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
  // Cancelled to wake the writer (and the final wait for stream tasks).
  boost::asio::steady_timer wake_;
  std::size_t running_tasks_ = 0;
  // Streams whose turn waits for the client to be able to receive.
  std::size_t deferred_streams_ = 0;
  // The answers held that the client has not taken.
  ConnectionAnswers answers_;
  // Set when a stream is given up, until the turns running then have ended.
  bool gave_up_ = false;
  StreamLimit limit_;
  InboundFrames inbound_;
  // The values of a SETTINGS frame being held, and how many bytes are still
  // to come.
  std::vector<std::uint8_t> held_settings_;
  std::size_t settings_left_ = 0;
  StreamHistory history_;
  // The stream of the last RST_STREAM received or sent, and by whom: nghttp2
  // closes that stream right after telling of the frame.
  std::int32_t last_reset_ = 0;
  StreamHistory::End last_reset_end_ = StreamHistory::End::kBothEnded;
};

}  // namespace corvexis::server
