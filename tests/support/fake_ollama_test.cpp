/*
 * Drives the scripted HTTP server and the loopback proxy over real sockets, so that tests relying
 * on them can trust what they record. A test scripts an answer before its client sends, because
 * the server replies from its own thread. The client then reads to the end of the connection or
 * closes it, and the server's records and counters are compared with what was sent. Since those
 * counters change on another thread, the tests wait for a condition before they read the records.
 */
#include "corvexis/testing/fake_ollama.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corvexis/testing/http_proxy.hpp"

namespace corvexis::testing {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// A blocking client whose reads give up after a few seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    timeval deadline{.tv_sec = 20, .tv_usec = 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  }

  void send(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }

  // Everything until the server closes the connection.
  std::string read_all() {
    // The overload with an error code is needed because the server's close ends this read with an
    // error, which the other overload would throw. Bytes that came before the error stay in the
    // result. A connection kept alive does not end the read, so callers arrange for a close first.
    std::string out;
    boost::system::error_code ec;
    net::read(socket_, net::dynamic_buffer(out), ec);
    return out;
  }

  void close() { socket_.close(); }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  net::io_context io_;
  tcp::socket socket_;
};

// The length of 2 matches the body {}, and the close header lets read_all come to an end.
constexpr std::string_view kRequest =
    "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\nConnection: close\r\n\r\n{}";

TEST(FakeOllama, RecordsTheRequestAndAnswersFromTheQueue) {
  FakeOllama server;
  Answer answer = status_answer(404, "Nope", "gone");
  answer.close_after = true;
  server.enqueue(answer);
  RawClient client(server.port());
  client.send(kRequest);
  EXPECT_EQ(client.read_all(),
            "HTTP/1.1 404 Nope\r\ncontent-type: application/json; charset=utf-8\r\n"
            "content-length: 4\r\nconnection: close\r\n\r\ngone");
  // The wait comes before at(0), which would throw on an empty list.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.raw, kRequest);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/chat");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.connection, 1u);
}

TEST(FakeOllama, DropsTheConnectionMidBody) {
  FakeOllama server;
  Answer answer = json_answer("0123456789");
  // The head still announces all 10 bytes, but only 012 follows before the close. Checking the end
  // of the text shows that no fourth byte was sent.
  answer.drop_after = 3;
  server.enqueue(answer);
  RawClient client(server.port());
  client.send(kRequest);
  std::string got = client.read_all();
  EXPECT_NE(got.find("content-length: 10\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n012")) << got;
}

TEST(FakeOllama, HeldAnswerNoticesTheClientLeaving) {
  FakeOllama server;
  Answer answer = chat_answer("late");
  answer.hold_until_released = true;
  server.enqueue(answer);
  RawClient client(server.port());
  client.send(kRequest);
  ASSERT_TRUE(server.wait_for_requests(1));
  // The request has arrived and its answer is held, so the count of 0 here ties the later close to
  // the client.
  EXPECT_EQ(server.client_close_count(), 0u);
  client.close();
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(FakeOllama, HeldAnswersGoOutOnceEnoughRequestsArrived) {
  FakeOllama server;
  Answer answer = chat_answer("x");
  // The first request alone leaves the count at 1, so its answer waits; the second brings it to 2
  // and frees both.
  answer.hold_until_requests = 2;
  answer.close_after = true;
  // The handler serves both requests and reads the answer by reference on the server's thread, so
  // the fields are set before this call.
  server.set_handler([&](const ReceivedRequest&) { return answer; });
  RawClient first(server.port());
  first.send(kRequest);
  ASSERT_TRUE(server.wait_for_requests(1));
  RawClient second(server.port());
  second.send(kRequest);
  EXPECT_TRUE(first.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(second.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(FakeOllama, CountsEachConnectionOpenUntilItEnds) {
  FakeOllama server;
  RawClient client(server.port());
  // Kept alive: the connection stays open after the answer.
  client.send(
      "POST /api/chat HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.open_connection_count(), 1u);
  // A deadline of zero asks for the present state: one connection is still open, so the result is
  // false.
  EXPECT_FALSE(server.wait_for_connections_closed(std::chrono::milliseconds(0)));
  client.close();
  EXPECT_TRUE(server.wait_for_connections_closed());
  EXPECT_EQ(server.open_connection_count(), 0u);
  // The total of accepted connections stays at 1 after the close, while the open count falls to 0.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(LoopbackProxy, RelaysAbsoluteFormRequestsToItsUpstream) {
  FakeOllama server;
  LoopbackProxy proxy(server.port());
  RawClient client(proxy.port());
  std::string request =
      "GET http://ollama.example:11434/api/chat HTTP/1.1\r\nHost: ollama.example:11434\r\n"
      "Connection: close\r\n\r\n";
  client.send(request);
  EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(server.wait_for_requests(1));
  // The absolute target reaches the upstream unchanged; the proxy connects to the port it was
  // given, not to the host named in the request.
  EXPECT_EQ(server.requests().at(0).target, "http://ollama.example:11434/api/chat");
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET http://ollama.example:11434/api/chat HTTP/1.1"});
}

}  // namespace
}  // namespace corvexis::testing
