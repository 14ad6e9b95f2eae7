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
#include "http2_test_client.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using testing::Http2TestClient;
using testing::throw_at_once;
using testing::throw_once_abandoned;

constexpr std::size_t kFrameHeaderBytes = 9;

std::uint32_t read_number(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char c : bytes) {
    value = value << 8 | static_cast<std::uint8_t>(c);
  }
  return value;
}

// Passes bytes both ways, running the stream tasks, until nothing moves.
void exchange(net::io_context& io, Http2TestClient& client, Http2Session& session) {
  for (int round = 0; round < 100; ++round) {
    const std::string request = client.output();
    if (!request.empty()) {
      session.receive(
          std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    }
    // A loop that ran out of work stops until it is restarted.
    io.restart();
    const std::size_t ran = io.poll();
    std::string answer;
    ASSERT_TRUE(session.send(answer, 1 << 20));
    ASSERT_TRUE(client.input(answer));
    if (request.empty() && ran == 0 && answer.empty()) {
      return;
    }
  }
  FAIL() << "the exchange does not settle";
}

std::string header(const Http2TestClient::Answer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) {
      return value;
    }
  }
  return "(none)";
}

struct Fixture : ::testing::Test {
  net::io_context io;
  Http2Session session{io.get_executor()};
  Http2TestClient client;

  void SetUp() override { ASSERT_TRUE(session.start()); }
};

using Http2SessionTest = Fixture;

TEST_F(Http2SessionTest, FirstFrameIsTheServersSettingsWithTheStreamLimit) {
  std::string out;
  ASSERT_TRUE(session.send(out, 1 << 20));
  ASSERT_GE(out.size(), kFrameHeaderBytes);
  const std::uint32_t length = read_number(out.substr(0, 3));
  EXPECT_EQ(out[3], NGHTTP2_SETTINGS);
  EXPECT_EQ(out[4], 0) << "flags";
  EXPECT_EQ(read_number(out.substr(5, 4)), 0u) << "stream";
  ASSERT_LE(kFrameHeaderBytes + length, out.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> settings;
  for (std::size_t at = kFrameHeaderBytes; at + 6 <= kFrameHeaderBytes + length; at += 6) {
    settings.emplace_back(read_number(out.substr(at, 2)), read_number(out.substr(at + 2, 4)));
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 200},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1'048'576},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16'384},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16'384}};
  EXPECT_EQ(settings, want);
}

TEST_F(Http2SessionTest, SettingsAreExchangedAndAcknowledged) {
  exchange(io, client, session);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 200u);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1'048'576u);
  bool acknowledged = false;
  for (const Http2TestClient::Frame& frame : client.frames) {
    acknowledged |= frame.type == NGHTTP2_SETTINGS && (frame.flags & NGHTTP2_FLAG_ACK) != 0;
  }
  EXPECT_TRUE(acknowledged) << "the client's SETTINGS were not acknowledged";
  EXPECT_TRUE(session.wants_read());
}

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
    EXPECT_EQ(header(answer, "content-length"), std::to_string(answer.body.size()));
    EXPECT_NE(header(answer, "date"), "(none)");
  }
  EXPECT_EQ(session.running_tasks(), 0u);
}

TEST_F(Http2SessionTest, AResetStreamAbandonsItsRequestAndOthersGoOn) {
  const FaultTally before = reported_faults(FaultSite::request_handler);
  // The chat turn waits for a body that never comes.
  const std::int32_t waiting =
      client.request("POST", "/chat", {{"content-type", "application/json"}}, false);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 1u);
  client.reset(waiting);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 0u);
  EXPECT_TRUE(client.answers[waiting].status.empty()) << "a reset stream was answered";
  // An abandoned turn is no fault.
  EXPECT_EQ(reported_faults(FaultSite::request_handler).count, before.count);

  const std::int32_t next = client.request("GET", "/ping");
  exchange(io, client, session);
  EXPECT_EQ(client.answers[next].status, "200");
  EXPECT_TRUE(session.wants_read());
}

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
  const Http2TestClient::Answer& refused = client.answers[3];
  EXPECT_EQ(refused.headers.size(), 2u);
  EXPECT_EQ(header(refused, "content-length"), "0");
  EXPECT_TRUE(refused.body.empty());
}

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

TEST(Http2SessionFault, AFaultOfAResetStreamsHandlerIsRecorded) {
  net::io_context io;
  Http2Session session(io.get_executor(), throw_once_abandoned);
  ASSERT_TRUE(session.start());
  Http2TestClient client;
  const FaultTally before = reported_faults(FaultSite::request_handler);
  const std::int32_t id =
      client.request("POST", "/chat", {{"content-type", "application/json"}}, false);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 1u);
  client.reset(id);
  exchange(io, client, session);
  EXPECT_EQ(session.running_tasks(), 0u);

  const FaultTally after = reported_faults(FaultSite::request_handler);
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
  explicit RefusingExecutor(net::io_context& io)
      : inner_(io.get_executor()), refusals_(std::make_shared<int>(1)) {}

  net::execution_context& query(net::execution::context_t) const noexcept {
    return inner_.context();
  }
  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking.never;
  }
  RefusingExecutor require(net::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class Function>
  void execute(Function&& function) const {
    if (*refusals_ > 0) {
      --*refusals_;
      throw std::runtime_error("task refused");
    }
    net::post(inner_, std::forward<Function>(function));
  }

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

TEST(Http2SessionFault, AnExceptionInALibraryCallbackIsRecordedAndEndsTheConnection) {
  net::io_context io;
  const net::any_io_executor refusing = RefusingExecutor(io);
  Http2Session session(refusing);
  ASSERT_TRUE(session.start());
  Http2TestClient client;
  const FaultTally before = reported_faults(FaultSite::http2_callback);
  const std::int32_t id = client.request("POST", "/chat", {{"content-type", "application/json"}});
  exchange(io, client, session);

  const FaultTally after = reported_faults(FaultSite::http2_callback);
  EXPECT_EQ(after.count, before.count + 1) << "the fault left no trace";
  EXPECT_EQ(fault_text(after.last), "task refused");
  // The task never started: the connection does not wait for it at its end.
  EXPECT_EQ(session.running_tasks(), 0u);
  EXPECT_TRUE(client.answers[id].status.empty());
  ASSERT_FALSE(client.frames.empty());
  EXPECT_EQ(client.frames.back().type, NGHTTP2_GOAWAY);
  EXPECT_FALSE(session.wants_read());
}

}  // namespace
}  // namespace corvexis::server
