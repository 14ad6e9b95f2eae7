// The HTTP/2 session without a socket: a test client's bytes go in, the bytes
// the session wants sent come out, and the io_context runs the stream tasks
// in between.

#include "http2_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/support/faults.hpp"
#include "faulty_handlers.hpp"
#include "http2_exchange.hpp"
#include "http2_raw_client.hpp"
#include "http2_test_client.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using testing::exchange;
using testing::Http2RawClient;
using testing::Http2TestClient;
using testing::throw_at_once;
using testing::throw_once_abandoned;

// Three bytes of length, one of type, one of flags and four of stream identifier.
constexpr std::size_t kFrameHeaderBytes = 9;

// Reads a big-endian number of up to four bytes: 00 c8 gives 200. The cast keeps bytes from 0x80
// up from being sign-extended.
std::uint32_t read_number(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char c : bytes) {
    value = value << 8 | static_cast<std::uint8_t>(c);
  }
  return value;
}

// Gives the first field of that name. A missing field reads as "(none)", which differs from a
// field with an empty value and shows up in a failed comparison.
std::string header(const Http2TestClient::Answer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) {
      return value;
    }
  }
  return "(none)";
}

// Gives each test a started session that has not received anything yet. Members are destroyed in
// reverse order, so the session goes before the io_context whose executor it was given.
struct Fixture : ::testing::Test {
  net::io_context io;
  Http2Session session{io.get_executor()};
  Http2TestClient client;

  void SetUp() override { ASSERT_TRUE(session.start()); }
};

using Http2SessionTest = Fixture;

// The client's bytes are not fed in at all: the server has to send its SETTINGS without waiting
// for the client's preface.
TEST_F(Http2SessionTest, FirstFrameIsTheServersSettingsWithTheStreamLimit) {
  std::string out;
  ASSERT_TRUE(session.send(out, 1 << 20));
  ASSERT_GE(out.size(), kFrameHeaderBytes);
  const std::uint32_t length = read_number(out.substr(0, 3));
  EXPECT_EQ(out[3], NGHTTP2_SETTINGS);
  EXPECT_EQ(out[4], 0) << "flags";
  EXPECT_EQ(read_number(out.substr(5, 4)), 0u) << "stream";
  // The payload has to be complete in `out` before the loop below reads it.
  ASSERT_LE(kFrameHeaderBytes + length, out.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> settings;
  // A setting takes 6 bytes, two of identifier and four of value. Four settings make a payload of
  // 24, read at offsets 9, 15, 21 and 27.
  for (std::size_t at = kFrameHeaderBytes; at + 6 <= kFrameHeaderBytes + length; at += 6) {
    settings.emplace_back(read_number(out.substr(at, 2)), read_number(out.substr(at + 2, 4)));
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1'048'576},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16'384},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16'384}};
  // Comparing whole lists pins the order too, and fails on a setting sent in addition.
  EXPECT_EQ(settings, want);
}

TEST_F(Http2SessionTest, SettingsAreExchangedAndAcknowledged) {
  exchange(io, client, session);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 200u);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1'048'576u);
  bool acknowledged = false;
  for (const Http2TestClient::Frame& frame : client.frames) {
    // The server's own SETTINGS frame comes without the ACK flag, so it does not count here.
    acknowledged |= frame.type == NGHTTP2_SETTINGS && (frame.flags & NGHTTP2_FLAG_ACK) != 0;
  }
  EXPECT_TRUE(acknowledged) << "the client's SETTINGS were not acknowledged";
  EXPECT_TRUE(session.wants_read());
}

// The cases run one after another on the same connection, so each also shows that the streams
// before it left the session usable. An empty `want_body` means that the body is not compared. The
// chat turn sends a JSON object that is never closed, hence the 400.
TEST_F(Http2SessionTest, AnswersARequestOnItsStream) {
  struct Case {
    std::string_view name, method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::string_view status, want_body;
  };
  const Case cases[] = {
      {"ping, answered at once", "GET", "/ping", {}, "", "200", R"({"status":"ok"})"},
      {"unknown path", "GET", "/nowhere", {}, "", "404", ""},
      {"chat turn, answered by its task",
       "POST",
       "/chat",
       {{"content-type", "application/json"}},
       "{",
       "400",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = client.request(c.method, c.path, c.fields, true, c.body);
    exchange(io, client, session);
    const Http2TestClient::Answer& answer = client.answers[id];
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.ended);
    EXPECT_FALSE(answer.reset);
    if (!c.want_body.empty()) {
      EXPECT_EQ(answer.body, c.want_body);
    }
    // Checked against the bytes received, so the header has to be right even where the case does
    // not name a body.
    EXPECT_EQ(header(answer, "content-length"), std::to_string(answer.body.size()));
    EXPECT_NE(header(answer, "date"), "(none)");
  }
  // The chat turn's task has to be gone once its answer is out.
  EXPECT_EQ(session.running_tasks(), 0u);
}

TEST_F(Http2SessionTest, AResetStreamAbandonsItsRequestAndOthersGoOn) {
  // The tally is asked for by site, not by session, so faults reported earlier in the same process
  // may be in it. Only the difference counts.
  const FaultTally before = reported_faults(FaultSite::kRequestHandler);
  // The chat turn waits for a body that never comes.
  const std::int32_t waiting =
      client.request("POST", "/chat", {{"content-type", "application/json"}}, false);
  exchange(io, client, session);
  // Shows that the request is really waiting in its task; otherwise the reset below would have
  // nothing to abandon.
  EXPECT_EQ(session.running_tasks(), 1u);
  client.reset(waiting);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 0u);
  EXPECT_TRUE(client.answers[waiting].status.empty()) << "a reset stream was answered";
  // An abandoned turn is no fault.
  EXPECT_EQ(reported_faults(FaultSite::kRequestHandler).count, before.count);

  // The reset concerned one stream only, so the connection still has to serve a new one.
  const std::int32_t next = client.request("GET", "/ping");
  exchange(io, client, session);
  EXPECT_EQ(client.answers[next].status, "200");
  EXPECT_TRUE(session.wants_read());
}

// The size of a header list counts each field's name and value plus 32 bytes. `:method` with GET
// makes 7 + 3 + 32 = 42, and the name x-filler 8 + 32 = 40. A filler of 16,174 bytes thus brings
// the list to exactly 16,384, the limit the session announces in its SETTINGS; one more is refused
// on its stream with a 431, not with an end of the connection.
TEST_F(Http2SessionTest, HeaderListOverTheLimitIsRefused) {
  // The pseudo-header fields of `request` count 170 bytes, the filler's name
  // and overhead 40: the list is at the limit with this value.
  constexpr std::size_t kAtLimit = 16'384 - 170 - 40;
  struct Case {
    std::string_view name;
    std::size_t filler;
    std::string_view status;
  };
  const Case cases[] = {{"at the limit", kAtLimit, "200"}, {"one byte over", kAtLimit + 1, "431"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id =
        client.request("GET", "/ping", {{"x-filler", std::string(c.filler, 'f')}});
    exchange(io, client, session);
    const Http2TestClient::Answer& answer = client.answers[id];
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.ended);
  }
  // Client streams have odd numbers, so the second request, the one over the limit, is on stream
  // 3.
  const Http2TestClient::Answer& refused = client.answers[3];
  EXPECT_EQ(refused.headers.size(), 2u);
  EXPECT_EQ(header(refused, "content-length"), "0");
  EXPECT_TRUE(refused.body.empty());
}

// The exception must not come out of io.poll() in the exchange. It has to turn into a GOAWAY as
// the last frame, with no answer for the request, and leave a session that wants neither to read
// nor to write, so that its owner can close the connection.
TEST(Http2SessionFault, AHandlerThatThrowsEndsTheConnection) {
  net::io_context io;
  Http2Session session(io.get_executor(), throw_at_once);
  ASSERT_TRUE(session.start());
  Http2TestClient client;
  const std::int32_t id = client.request("POST", "/chat", {{"content-type", "application/json"}});
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 0u);
  EXPECT_TRUE(client.answers[id].status.empty());
  ASSERT_FALSE(client.frames.empty());
  const Http2TestClient::Frame& last = client.frames.back();
  EXPECT_EQ(last.type, NGHTTP2_GOAWAY);
  EXPECT_EQ(last.error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_FALSE(session.wants_read());
  EXPECT_FALSE(session.wants_write());
}

// The handler throws only after its stream was reset, when no client is left to be told. The tally
// is then the one place where the fault shows, and unlike a fault on an open stream it must not
// end the connection.
TEST(Http2SessionFault, AFaultOfAResetStreamsHandlerIsRecorded) {
  net::io_context io;
  Http2Session session(io.get_executor(), throw_once_abandoned);
  ASSERT_TRUE(session.start());
  Http2TestClient client;
  const FaultTally before = reported_faults(FaultSite::kRequestHandler);
  const std::int32_t id =
      client.request("POST", "/chat", {{"content-type", "application/json"}}, false);
  exchange(io, client, session);
  // The handler has to be waiting before the reset; its fault comes from being abandoned.
  EXPECT_EQ(session.running_tasks(), 1u);
  client.reset(id);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 0u);

  const FaultTally after = reported_faults(FaultSite::kRequestHandler);
  EXPECT_EQ(after.count, before.count + 1) << "the fault left no trace";
  EXPECT_EQ(fault_text(after.last), "fault of an abandoned answer");
  // Its stream was closed already: the others go on.
  const std::int32_t next = client.request("GET", "/ping");
  exchange(io, client, session);
  EXPECT_EQ(client.answers[next].status, "200");
}

// An executor of `io` that refuses its first task: starting the first
// stream's task, which happens inside an nghttp2 callback, throws there.
class RefusingExecutor {
 public:
  // The count is shared because executors are copied freely, into any_io_executor and by
  // require(). With a count in each copy, every copy would refuse once.
  explicit RefusingExecutor(net::io_context& io)
      : inner_(io.get_executor()), refusals_(std::make_shared<int>(1)) {}

  // any_io_executor asks for the execution context, so an executor without this query could not be
  // stored in one.
  net::execution_context& query(net::execution::context_t) const noexcept {
    return inner_.context();
  }
  // True because execute() hands the function to post, which never runs it before returning.
  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking.never;
  }
  // The property holds already, so the same executor is returned, sharing the refusal count.
  RefusingExecutor require(net::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class Function>
  void execute(Function&& function) const {
    // The count goes down before the throw, so the first task is refused and the later ones run.
    if (*refusals_ > 0) {
      --*refusals_;
      throw std::runtime_error("task refused");
    }
    net::post(inner_, std::forward<Function>(function));
  }

  // Copies compare equal, as the executor requirements ask. The pointers are compared, not the
  // counts, so two executors made separately for one io_context differ.
  friend bool operator==(const RefusingExecutor& a, const RefusingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.refusals_ == b.refusals_;
  }
  friend bool operator!=(const RefusingExecutor& a, const RefusingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  net::io_context::executor_type inner_;
  std::shared_ptr<int> refusals_;
};

// nghttp2 is a C library, so an exception must not unwind through its frames: it has to be caught
// inside the callback. The test looks for it under the callback's fault site, not the request
// handler's, and expects the connection to end with a GOAWAY.
TEST(Http2SessionFault, AnExceptionInALibraryCallbackIsRecordedAndEndsTheConnection) {
  net::io_context io;
  // The session takes an any_io_executor, which is what lets the test slip in one of its own.
  const net::any_io_executor refusing = RefusingExecutor(io);
  Http2Session session(refusing);
  ASSERT_TRUE(session.start());
  Http2TestClient client;
  const FaultTally before = reported_faults(FaultSite::kHttp2Callback);
  const std::int32_t id = client.request("POST", "/chat", {{"content-type", "application/json"}});
  exchange(io, client, session);

  const FaultTally after = reported_faults(FaultSite::kHttp2Callback);
  EXPECT_EQ(after.count, before.count + 1) << "the fault left no trace";
  EXPECT_EQ(fault_text(after.last), "task refused");
  // The task never started: the connection does not wait for it at its end.
  EXPECT_EQ(session.running_tasks(), 0u);
  EXPECT_TRUE(client.answers[id].status.empty());
  ASSERT_FALSE(client.frames.empty());
  EXPECT_EQ(client.frames.back().type, NGHTTP2_GOAWAY);
  EXPECT_FALSE(session.wants_read());
}

// Frames written by hand, fed to a session: the client's frames on streams
// that are no longer open, and stream identifiers out of order.
struct RawFixture : ::testing::Test {
  net::io_context io;
  Http2Session session{io.get_executor()};
  Http2RawClient client;

  void SetUp() override { ASSERT_TRUE(session.start()); }

  // The error codes of the server's GOAWAY frames.
  std::vector<std::uint32_t> goaways() const {
    // A list rather than a flag, so that comparing it with one code also proves that GOAWAY was
    // sent once.
    std::vector<std::uint32_t> codes;
    for (const auto& frame : client.received(NGHTTP2_GOAWAY)) {
      codes.push_back(frame.error_code);
    }
    return codes;
  }
  // The error codes of the server's RST_STREAM frames on `stream_id`.
  std::vector<std::uint32_t> resets(std::int32_t stream_id) const {
    std::vector<std::uint32_t> codes;
    for (const auto& frame : client.received(NGHTTP2_RST_STREAM, stream_id)) {
      codes.push_back(frame.error_code);
    }
    return codes;
  }
  // Takes the first HEADERS frame on the stream; "(none)" means that the server has not answered
  // it.
  std::string status(std::int32_t stream_id) const {
    const auto answers = client.received(NGHTTP2_HEADERS, stream_id);
    return answers.empty() ? "(none)" : answers.front().status;
  }
};

using Http2StreamStates = RawFixture;

constexpr std::uint32_t kProtocolError = NGHTTP2_PROTOCOL_ERROR;
constexpr std::uint32_t kStreamClosed = NGHTTP2_STREAM_CLOSED;

// Both requests are queued before the exchange, so they reach the session in one receive(). Using
// stream 5 closes the unused streams below it, which makes the HEADERS on 3 a protocol error. The
// GOAWAY names 5 as the last stream, not 3.
TEST_F(Http2StreamStates, ALowerStreamIdentifierThanOneUsedIsAConnectionError) {
  client.headers(5, Http2RawClient::request("GET", "/ping"), true);
  client.headers(3, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  // The connection ends at once: what stream 5 was owed goes with it.
  EXPECT_EQ(status(3), "(none)");
  EXPECT_EQ(goaways(), std::vector<std::uint32_t>{kProtocolError});
  ASSERT_FALSE(client.received(NGHTTP2_GOAWAY).empty());
  EXPECT_EQ(client.received(NGHTTP2_GOAWAY).front().last_stream_id, 5);
  EXPECT_FALSE(session.wants_read());
}

// Skipping an identifier is allowed, so nothing goes wrong while 1 and 5 are served. The error
// comes only when the client returns to 3, which was closed the moment 5 was opened.
TEST_F(Http2StreamStates, AGapLeftBelowStreamsServedIsNotOpenedLater) {
  client.headers(1, Http2RawClient::request("GET", "/ping"), true);
  client.headers(5, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  EXPECT_EQ(status(1), "200");
  EXPECT_EQ(status(5), "200");
  EXPECT_TRUE(goaways().empty());
  client.headers(3, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  EXPECT_EQ(status(3), "(none)");
  EXPECT_EQ(goaways(), std::vector<std::uint32_t>{kProtocolError});
}

// HPACK compresses against a table both sides have to update in step. If the session dropped a
// block without decoding it, its table would fall behind and the block on stream 5 would refer to
// wrong or missing entries. The dropped blocks are also no errors: neither a GOAWAY nor a reset
// may follow.
TEST_F(Http2StreamStates, HeadersOnAClosedStreamAreDecodedForTheTableAndDropped) {
  // Stream 1 is answered, stream 3 reset by the client while its body is due.
  client.headers(1, Http2RawClient::request("GET", "/ping"), true);
  client.headers(
      3, Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}), false);
  exchange(io, client, session);
  // The reset is exchanged on its own, so that stream 3 is closed before more HEADERS arrive on
  // it.
  client.reset(3, NGHTTP2_CANCEL);
  exchange(io, client, session);
  // Each dropped block adds its fields to the client's compression table;
  // the request after them refers to those entries.
  client.headers(1, {{"x-dropped-1", "a"}, {":path", "/nowhere"}}, true);
  client.headers(3, {{"x-dropped-3", "b"}}, true);
  client.headers(
      5, Http2RawClient::request("GET", "/nowhere", {{"x-dropped-1", "a"}, {"x-dropped-3", "b"}}),
      true);
  exchange(io, client, session);
  // The path /nowhere entered the table with the block dropped on stream 1, so a 404 here shows
  // that the entry was kept.
  EXPECT_EQ(status(5), "404");
  EXPECT_TRUE(goaways().empty());
  EXPECT_TRUE(resets(1).empty());
  EXPECT_TRUE(resets(3).empty());
  EXPECT_TRUE(session.wants_read());
}

// The client's own reset does not allow it to send more, so the first DATA is answered with a
// reset of the server's. From then on the stream counts as reset by the server.
TEST_F(Http2StreamStates, DataOnAStreamTheClientResetIsAStreamErrorOnce) {
  client.headers(
      1, Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}), false);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 1u);
  // Both frames go in one receive(), so the DATA comes right behind the reset.
  client.reset(1, NGHTTP2_CANCEL);
  client.data(1, "{}", false);
  exchange(io, client, session);
  EXPECT_EQ(resets(1), std::vector<std::uint32_t>{kStreamClosed});
  // Once the server has reset it, what comes on the stream is ignored.
  client.data(1, "{}", true);
  client.headers(3, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  // The client keeps the frames of all exchanges, so the same list as before means that no second
  // reset was sent.
  EXPECT_EQ(resets(1), std::vector<std::uint32_t>{kStreamClosed});
  EXPECT_EQ(status(3), "200");
  EXPECT_TRUE(goaways().empty());
  EXPECT_EQ(session.running_tasks(), 0u);
}

// Stream 3 was skipped when 5 was opened, so it counts as closed, not idle. DATA on it costs only
// that stream: 7 is still served.
TEST_F(Http2StreamStates, DataOnAStreamNeverOpenedIsAStreamError) {
  client.headers(5, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  client.data(3, "x", false);
  client.headers(7, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  EXPECT_EQ(resets(3), std::vector<std::uint32_t>{kStreamClosed});
  EXPECT_EQ(status(7), "200");
  EXPECT_TRUE(goaways().empty());
}

TEST_F(Http2StreamStates, DataAfterTheClientsEndStreamIsAConnectionErrorWhateverTheTiming) {
  struct Case {
    std::string_view name;
    // Whether the answer went out before the DATA came.
    bool answered_first;
  };
  // Each case needs a connection of its own, since the GOAWAY ends it; the fixture's session is
  // left alone.
  for (const Case c : {Case{"before the answer", false}, Case{"after the answer", true}}) {
    SCOPED_TRACE(c.name);
    net::io_context context;
    Http2Session fresh(context.get_executor());
    ASSERT_TRUE(fresh.start());
    Http2RawClient raw;
    raw.headers(1, Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}),
                true);
    // Without this exchange the request and the DATA arrive in one receive(), before the
    // io_context has run the request's task. With it the stream is fully closed when the DATA
    // comes. The client sees the same error either way.
    if (c.answered_first) {
      exchange(context, raw, fresh);
      // Makes sure that the answer is out; otherwise this case would repeat the other one.
      ASSERT_EQ(raw.received(NGHTTP2_HEADERS, 1).size(), 1u);
    }
    raw.data(1, "{}", true);
    exchange(context, raw, fresh);
    std::vector<std::uint32_t> codes;
    for (const auto& frame : raw.received(NGHTTP2_GOAWAY)) {
      codes.push_back(frame.error_code);
    }
    EXPECT_EQ(codes, std::vector<std::uint32_t>{kStreamClosed});
    // The error concerns the connection, so no reset of the single stream may go out with it.
    EXPECT_TRUE(raw.received(NGHTTP2_RST_STREAM).empty());
  }
}

// A client may have sent DATA before it learned of the server's reset, so such frames are dropped
// without a reply. The first one, at 16,000 bytes, stays below the frame size limit of 16,384, so
// its size is no error of its own.
TEST_F(Http2StreamStates, DataOnAStreamTheServerResetIsIgnored) {
  // An upper-case field name is a stream error of nghttp2's own.
  client.headers(1, Http2RawClient::request("POST", "/chat", {{"X-Upper", "v"}}), false);
  exchange(io, client, session);
  ASSERT_EQ(resets(1), std::vector<std::uint32_t>{kProtocolError});
  client.data(1, std::string(16'000, 'x'), false);
  client.data(1, "x", true);
  client.headers(3, Http2RawClient::request("GET", "/ping"), true);
  exchange(io, client, session);
  // Still the single reset from before the DATA.
  EXPECT_EQ(resets(1), std::vector<std::uint32_t>{kProtocolError});
  EXPECT_EQ(status(3), "200");
  EXPECT_TRUE(goaways().empty());
}

// Opening stream 9999 closes the 4,999 odd identifiers below it, and an empty DATA frame on each
// would earn a reset. A small input could thus make the session store a large output, so it has to
// give up with a GOAWAY instead.
TEST_F(Http2StreamStates, ResetsOwedToAClientThatDoesNotReadAreBounded) {
  client.headers(9999, Http2RawClient::request("GET", "/ping"), true);
  for (std::int32_t id = 1; id < 9999; id += 2) {
    client.data(id, "", false);
  }
  // The bytes are handed over by hand, without exchange(), and nothing is sent until all are
  // received: this is the client that does not read.
  const std::string bytes = client.output();
  session.receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  std::string answer;
  // The limit of 16 MiB leaves room for all the output at once.
  ASSERT_TRUE(session.send(answer, 1 << 24));
  ASSERT_TRUE(client.input(answer));
  EXPECT_EQ(goaways(), std::vector<std::uint32_t>{NGHTTP2_ENHANCE_YOUR_CALM});
  // At most 1,000 resets may have been queued before the session gave up.
  EXPECT_LT(client.received(NGHTTP2_RST_STREAM).size(), 1'001u);
}

// Stream 9 is the gap between the streams seen, 13 lies above the highest one, and 11 is seen but
// not closed. Every other odd stream up to 7 is closed in its own way, so the table can tell the
// ways apart by the verdict on DATA.
TEST(StreamHistory, JudgesFramesOnStreamsThatAreNotOpen) {
  StreamHistory history;
  for (const std::int32_t id : {1, 3, 5, 7, 11}) {
    history.headers_seen(id);
  }
  history.headers_seen(100);  // a server stream: no client identifier
  history.closed(1, StreamHistory::End::kBothEnded);
  history.closed(3, StreamHistory::End::kResetByClient);
  history.closed(5, StreamHistory::End::kResetByServer);
  history.closed(7, StreamHistory::End::kResetByClient);
  // A server reset after the client's replaces the earlier end: DATA on 7 is then passed like that
  // on 5, not answered with a reset like that on 3. This is what keeps the reply to a single
  // reset.
  history.closed(7, StreamHistory::End::kResetByServer);
  using Verdict = StreamHistory::Verdict;
  struct Case {
    std::uint8_t type;
    std::int32_t stream_id;
    Verdict want;
  };
  const Case cases[] = {
      {NGHTTP2_DATA, 1, Verdict::kStreamClosedError},
      {NGHTTP2_DATA, 3, Verdict::kResetStream},
      {NGHTTP2_DATA, 5, Verdict::kPass},
      {NGHTTP2_DATA, 7, Verdict::kPass},
      {NGHTTP2_DATA, 9, Verdict::kResetStream},
      {NGHTTP2_DATA, 13, Verdict::kPass},  // idle: nghttp2's
      {NGHTTP2_DATA, 2, Verdict::kPass},   // the server's
      {NGHTTP2_HEADERS, 1, Verdict::kPass},
      {NGHTTP2_HEADERS, 3, Verdict::kPass},
      {NGHTTP2_HEADERS, 5, Verdict::kPass},
      {NGHTTP2_HEADERS, 9, Verdict::kProtocolError},
      {NGHTTP2_HEADERS, 13, Verdict::kPass},
      {NGHTTP2_WINDOW_UPDATE, 9, Verdict::kPass},
      {NGHTTP2_RST_STREAM, 1, Verdict::kPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " on " + std::to_string(c.stream_id));
    // HEADERS on a closed stream pass, since their block still has to be decoded, while those on
    // the gap at 9 are a connection error.
    EXPECT_EQ(history.verdict(c.type, c.stream_id), c.want);
  }
  // Stream 100 is higher, but even, so it must not move the mark for client streams.
  EXPECT_EQ(history.highest(), 11);
}

// The bound keeps a long connection from using more and more memory. Past it, the history falls
// back on what the highest identifier alone tells.
TEST(StreamHistory, ForgetsTheOldestClosedStreamsBeyondItsBound) {
  StreamHistory history;
  const auto count = static_cast<std::int32_t>(StreamHistory::kRemembered);
  // The loop runs to `count` inclusive, closing one stream more than is remembered. With a bound
  // of 4 it would close 1, 3, 5, 7 and 9, and 1 would be forgotten.
  for (std::int32_t i = 0; i <= count; ++i) {
    history.headers_seen(1 + 2 * i);
    history.closed(1 + 2 * i, StreamHistory::End::kResetByServer);
  }
  EXPECT_FALSE(history.end_of(1).has_value());
  EXPECT_EQ(history.end_of(3), StreamHistory::End::kResetByServer);
  EXPECT_EQ(history.end_of(1 + 2 * count), StreamHistory::End::kResetByServer);
  // A forgotten stream is judged like one that was skipped: below the highest identifier, with no
  // record of its end. For a stream still remembered, such as 3, the server's reset is known and
  // DATA passes.
  EXPECT_EQ(history.verdict(NGHTTP2_DATA, 1), StreamHistory::Verdict::kResetStream);
  EXPECT_EQ(history.verdict(NGHTTP2_HEADERS, 1), StreamHistory::Verdict::kProtocolError);
  EXPECT_EQ(history.verdict(NGHTTP2_DATA, 3), StreamHistory::Verdict::kPass);
}

// The frames are cut into pieces of 1 byte, of 7 and of everything at once. With 1 and 7 the
// preface and the headers are split between calls, so the reader has to carry its position over;
// with all bytes in one span it still has to stop after each header, so that the caller can judge
// the frame before its payload is passed on.
TEST(InboundFrames, StopsRightAfterEachFrameHeaderWhereverTheBytesAreCut) {
  Http2RawClient raw;
  raw.headers(1, Http2RawClient::request("GET", "/ping"), false);
  raw.data(1, "hello", true);
  raw.reset(3, NGHTTP2_CANCEL);
  const std::string bytes = raw.output();
  // The client's constructor queued the SETTINGS frame. The preface before it is no frame and must
  // not be reported as one.
  const std::vector<std::pair<std::uint8_t, std::int32_t>> want = {
      {NGHTTP2_SETTINGS, 0}, {NGHTTP2_HEADERS, 1}, {NGHTTP2_DATA, 1}, {NGHTTP2_RST_STREAM, 3}};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
    SCOPED_TRACE(piece);
    // The reader keeps its place between calls, so each piece size starts with a new one.
    InboundFrames inbound;
    std::vector<std::pair<std::uint8_t, std::int32_t>> seen;
    std::size_t taken = 0;
    std::vector<std::size_t> header_ends;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto rest = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                            std::min(piece, bytes.size() - at));
      while (!rest.empty()) {
        const InboundFrames::Step step = inbound.next(rest);
        // A step that takes no bytes would keep the loop running forever.
        ASSERT_GT(step.bytes, 0u);
        taken += step.bytes;
        rest = rest.subspan(step.bytes);
        if (step.header) {
          seen.emplace_back(step.header->type, step.header->stream_id);
          // `taken` counts from the start of the connection, not of the piece, so the positions do
          // not depend on how the bytes were cut.
          header_ends.push_back(taken);
        }
      }
    }
    EXPECT_EQ(taken, bytes.size());
    EXPECT_EQ(seen, want);
    ASSERT_EQ(header_ends.size(), 4u);
    // The first stop comes after the preface of 24 bytes and the header of 9, at byte 33.
    EXPECT_EQ(header_ends[0], 24u + 9u);
  }
}

}  // namespace
}  // namespace corvexis::server
