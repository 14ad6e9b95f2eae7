// Head limits of HTTP/1 and the body limit of POST /chat, on the built program.

#include <gtest/gtest.h>

#include "api_harness.hpp"

namespace corvexis::e2e {
namespace {

// Sends requests at a size limit, just past it or malformed, and checks the status, text and
// headers that come back. The builders below make requests of an exact size; the tests send them
// over raw sockets or curl to the port of program_ and compare the HttpAnswer. Refused heads must
// come back bare and end the connection, while body errors carry a text. Tests that send twice on
// one connection must read the first answer before the second request.
class ApiLimits : public SharedApiProgram {};

// A request whose `fields` header fields (at least one) are "host" and then
// filler.
std::string with_fields(std::string target, std::size_t fields) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: api\r\n";
  // Starts at 1 because Host already counts as a field: 100 gives 99 fillers, and 1 gives none.
  for (std::size_t i = 1; i < fields; ++i) {
    request += "x-field-" + std::to_string(i) + ": value\r\n";
  }
  return request + "\r\n";
}

// The fixed text takes 38 bytes and the two closing line ends 4, so 417,792 leaves 417,750 filler
// characters. `bytes` must be at least 42, or the unsigned subtraction wraps to a huge length.
std::string with_head_size(std::size_t bytes) {
  const std::string start = "GET /ping HTTP/1.1\r\nHost: api\r\nx-big: ";
  return start + std::string(bytes - start.size() - 4, 'v') + "\r\n\r\n";
}

TEST_F(ApiLimits, RefusesHeadsOverTheLimits) {
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"100 header fields", with_fields("/ping", 100), 200},
      {"101 header fields", with_fields("/ping", 101), 431},
      {"target of 65,534 bytes", with_fields("/ping?" + std::string(65'534 - 6, 'q'), 1), 200},
      {"target of 65,535 bytes", with_fields("/ping?" + std::string(65'535 - 6, 'q'), 1), 414},
      {"head of 417,792 bytes", with_head_size(417'792), 200},
      {"head of 417,793 bytes", with_head_size(417'793), 431},
      {"bad request line", "GET /ping\r\n\r\n", 400},
      {"bad header field", "GET /ping HTTP/1.1\r\nHost: api\r\nno colon here\r\n\r\n", 400},
      {"content-length and chunked",
       "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"transfer coding not ending in chunked",
       "POST /chat HTTP/1.1\r\nHost: api\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"no host", "GET /ping HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /ping HTTP/1.1\r\nHost: api\r\nHost: api\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection per case, since a refusal is expected to close the one it came on.
    RawConnection connection(program_->port());
    connection.send(c.request);
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, kPingBody);
      continue;
    }
    // Written by the protocol layer: empty, no cross-origin headers, closed.
    EXPECT_EQ(answer.body, "");
    auto headers = answer.header_map();
    EXPECT_TRUE(headers.contains("date"));
    // The date changes from run to run; without it the rest can be compared exactly, so one extra
    // field fails the case.
    headers.erase("date");
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"content-length", "0"},
                                                           {"connection", "close"}}));
    bool closed = false;
    EXPECT_EQ(connection.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
  }
}

// `extra_headers` is inserted as it stands before Content-Length, so a line in it must bring its
// own CRLF.
std::string chat_request(std::string_view body, std::string_view extra_headers = "") {
  return "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A valid chat body padded with spaces to `size` bytes.
std::string padded_body(std::size_t size) {
  // These 16 bytes are complete JSON, and JSON allows spaces after the value, so padding changes
  // the size but not the meaning. A `size` under 16 would cut the object short.
  std::string body = R"({"message":"hi"})";
  body.resize(size, ' ');
  return body;
}

constexpr std::string_view kTooLong = "Failed to buffer the request body: length limit exceeded";

TEST_F(ApiLimits, TakesBodiesUpTo2MiB) {
  {
    SCOPED_TRACE("2,097,152 bytes");
    const HttpAnswer answer = exchange(program_->port(), chat_request(padded_body(2'097'152)));
    EXPECT_EQ(answer.status, 200u);
    // rfind at position 0 is a starts-with test. A reply, even one reporting an error, shows that
    // the body passed the limit and was parsed.
    EXPECT_EQ(answer.body.rfind(R"({"reply":"Error: )", 0), 0u) << answer.body;
  }
  {
    SCOPED_TRACE("2,097,153 bytes");
    RawConnection connection(program_->port());
    connection.send(chat_request(padded_body(2'097'153)));
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, kTooLong);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    // Unlike the refusals of a bad head, this answer does carry a cross-origin header.
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
  }
  {
    SCOPED_TRACE("2,097,153 bytes over HTTP/2");
    const HttpAnswer answer = curl_http2(
        program_->port(),
        {"POST", "/chat", {"Content-Type: application/json"}, padded_body(2'097'153)});
    EXPECT_EQ(answer.status, 413u);
    EXPECT_EQ(answer.body, kTooLong);
  }
  {
    SCOPED_TRACE("2,097,152 bytes over HTTP/2");
    const HttpAnswer answer = curl_http2(
        program_->port(),
        {"POST", "/chat", {"Content-Type: application/json"}, padded_body(2'097'152)});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.rfind(R"({"reply":"Error: )", 0), 0u) << answer.body;
  }
}

// Splits the 16-byte body into chunks of 5 and 11 (hex b) bytes, the second with a chunk
// extension. The oversized request follows on the same connection, so the server must have read
// the first one through its last chunk.
TEST_F(ApiLimits, ReadsChunkedBodies) {
  RawConnection connection(program_->port());
  const std::string body = R"({"message":"hi"})";
  connection.send(
      "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "5\r\n" + body.substr(0, 5) + "\r\n" + "b;ext=1\r\n" + body.substr(5) + "\r\n0\r\n\r\n");
  HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body.rfind(R"({"reply":"Error: )", 0), 0u) << answer.body;
  // The limit counts the data, not the chunk framing.
  std::string chunked;
  const std::string big = padded_body(2'097'153);
  for (std::size_t at = 0; at < big.size(); at += 65536) {
    const std::string piece = big.substr(at, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  connection.send(
      "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n");
  answer = connection.read_answer();
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(answer.body, kTooLong);
}

TEST_F(ApiLimits, AnswersABrokenChunkedBodyWith400) {
  RawConnection connection(program_->port());
  // "zz" is not a hexadecimal chunk size. The text begins like kTooLong, so the status, 400 and
  // not 413, is what tells the two failures apart.
  connection.send(
      "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\nzz\r\n");
  const HttpAnswer answer = connection.read_answer();
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body.rfind("Failed to buffer the request body: ", 0), 0u) << answer.body;
}

TEST_F(ApiLimits, AnswersExpectContinueWhenTheBodyIsWanted) {
  const std::string body = R"({"message":"hi"})";
  {
    RawConnection connection(program_->port());
    connection.send(
        "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    // Takes just the 25 bytes of the interim answer, before the body goes out, and leaves the
    // final answer for read_answer.
    EXPECT_EQ(connection.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(body);
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 200u);
  }
  {
    // Refused before the body: no 100, and the connection closes.
    RawConnection connection(program_->port());
    connection.send(
        "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: text/plain\r\n"
        "Expect: 100-continue\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 415u);
    // The announced 16 bytes were not sent, so on a kept connection the server could not tell them
    // from a next request.
    EXPECT_EQ(answer.header("connection"), "close");
  }
}

TEST_F(ApiLimits, RejectsMalformedJsonWithItsText) {
  struct Case {
    std::string body;
    unsigned status;
    std::string want;
  };
  // Incomplete JSON gives 400. `{}` parses but lacks the field, so it gives 422, and column 2 is
  // the end of those two bytes.
  const Case cases[] = {
      {"", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `message` at "
       "line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer answer = exchange(program_->port(), chat_request(c.body));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.want);
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace corvexis::e2e
