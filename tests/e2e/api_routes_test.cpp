// The answer table of the HTTP API, over raw HTTP/1.1 sockets and over HTTP/2
// with prior knowledge, on the built program.

#include <gtest/gtest.h>

#include <regex>

#include "api_harness.hpp"

namespace corvexis::e2e {
namespace {

using Headers = std::map<std::string, std::string>;

// Checks one table of requests and expected answers over both HTTP/1.1 and HTTP/2, then how
// connections are kept or closed. rows() builds the table, the two table tests turn a Row into a
// request in their own way, and expect_answer compares status, body and the exact set of headers.
// What differs by protocol stays out of the table and is passed in as `extra`. The later tests
// hold one RawConnection over several requests, so there the order of sends and reads matters.
const Headers kCors = {{"access-control-allow-origin", "*"}, {"vary", std::string(kVary)}};

// Adds the cross-origin headers to an answer's own. insert leaves a key that is already in `more`
// as it is, so the row's value would win.
Headers with_cors(Headers more) {
  more.insert(kCors.begin(), kCors.end());
  return more;
}

// `allow` is the method list of a known path, such as "GET,HEAD" for /ping. With nullopt the
// header must be absent, as for /elsewhere, because the comparison is exact.
Headers preflight(std::optional<std::string> allow) {
  Headers headers = with_cors({{"access-control-allow-methods", "*"},
                               {"access-control-allow-headers", "*"},
                               {"content-length", "0"}});
  if (allow) {
    headers["allow"] = *allow;
  }
  return headers;
}

// One request with its expected answer, free of protocol details. `headers` holds whole "Name:
// value" lines without a line end. `want_headers` leaves out date, which expect_answer checks by
// itself, and connection, which the HTTP/1.1 test adds.
struct Row {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  // With nullopt no Content-Length is sent at all, whereas an empty string would send a length of
  // 0.
  std::optional<std::string> body;
  unsigned status;
  std::string want_body;
  Headers want_headers;
};

const std::string kUnsupported = "Expected request with `Content-Type: application/json`";

std::vector<Row> rows() {
  // Also used for HEAD /ping, which must announce the 15 bytes that GET would return although no
  // body follows.
  const Headers json = with_cors({{"content-type", "application/json"}, {"content-length", "15"}});
  const Headers empty = with_cors({{"content-length", "0"}});
  return {
      {"GET /ping", "GET", "/ping", {}, {}, 200, std::string(kPingBody), json},
      {"HEAD /ping", "HEAD", "/ping", {}, {}, 200, "", json},
      {"GET /ping with a query", "GET", "/ping?x=1", {}, {}, 200, std::string(kPingBody), json},
      {"GET /ping with an origin", "GET", "/ping", {"Origin: https://a.test"}, {}, 200,
       std::string(kPingBody), json},
      {"POST /ping", "POST", "/ping", {}, {}, 405, "", with_cors({{"allow", "GET,HEAD"},
                                                                  {"content-length", "0"}})},
      {"GET /chat", "GET", "/chat", {}, {}, 405, "", with_cors({{"allow", "POST"},
                                                                {"content-length", "0"}})},
      {"HEAD /chat", "HEAD", "/chat", {}, {}, 405, "", with_cors({{"allow", "POST"},
                                                                  {"content-length", "0"}})},
      {"DELETE /chat", "DELETE", "/chat", {}, {}, 405, "", with_cors({{"allow", "POST"},
                                                                      {"content-length", "0"}})},
      {"OPTIONS /chat", "OPTIONS", "/chat", {}, {}, 200, "", preflight("POST")},
      {"browser preflight of /chat", "OPTIONS", "/chat",
       {"Origin: https://a.test", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: x-custom"},
       {}, 200, "", preflight("POST")},
      {"OPTIONS /ping", "OPTIONS", "/ping", {}, {}, 200, "", preflight("GET,HEAD")},
      {"OPTIONS elsewhere", "OPTIONS", "/elsewhere", {}, {}, 200, "", preflight(std::nullopt)},
      {"GET elsewhere", "GET", "/elsewhere", {}, {}, 404, "", empty},
      {"PUT elsewhere", "PUT", "/", {}, {}, 404, "", empty},
      {"trailing slash", "GET", "/ping/", {}, {}, 404, "", empty},
      {"upper case", "GET", "/PING", {}, {}, 404, "", empty},
      {"capital letter", "GET", "/Ping", {}, {}, 404, "", empty},
      {"percent-encoded letter", "GET", "/p%69ng", {}, {}, 404, "", empty},
      {"POST /chat without content-type", "POST", "/chat", {}, R"({"message":"hi"})", 415,
       kUnsupported,
       with_cors({{"content-type", "text/plain; charset=utf-8"},
                  {"content-length", std::to_string(kUnsupported.size())}})},
      {"POST /chat with text/plain", "POST", "/chat", {"Content-Type: text/plain"},
       R"({"message":"hi"})", 415, kUnsupported,
       with_cors({{"content-type", "text/plain; charset=utf-8"},
                  {"content-length", std::to_string(kUnsupported.size())}})},
  };
}

class ApiRoutes : public SharedApiProgram {};

void expect_answer(const Row& row, const HttpAnswer& answer, const Headers& extra = {}) {
  EXPECT_EQ(answer.status, row.status);
  EXPECT_EQ(answer.body, row.want_body);
  Headers got = answer.header_map();
  // ASSERT leaves this helper but not the calling test, so the loop goes on with the next row.
  ASSERT_TRUE(got.contains("date"));
  // Checks the shape of an HTTP date, not whether the day or time is right.
  EXPECT_TRUE(std::regex_match(got["date"], std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
      << got["date"];
  got.erase("date");
  Headers want = row.want_headers;
  want.insert(extra.begin(), extra.end());
  EXPECT_EQ(got, want);
  // A map holds a name once, so a repeated field shows only in the raw list. For GET /ping `got`
  // has 4 entries and the date makes 5; a second vary would make 6.
  EXPECT_EQ(answer.headers.size(), got.size() + 1) << "a header field came twice";
}

TEST_F(ApiRoutes, AnswersEveryRowOverHttp1) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::string request = row.method + " " + row.target + " HTTP/1.1\r\nHost: api\r\n";
    for (const auto& header : row.headers) {
      request += header + "\r\n";
    }
    if (row.body) {
      request += "Content-Length: " + std::to_string(row.body->size()) + "\r\n";
    }
    request += "\r\n" + row.body.value_or("");
    // The last argument says that the answer has no body whatever its Content-Length, as with the
    // 15 of HEAD /ping.
    const HttpAnswer answer = exchange(program_->port(), request, row.method == "HEAD");
    // 13 characters cover "HTTP/1.1 ", three digits and the space after them.
    EXPECT_EQ(answer.status_line.substr(0, 13), "HTTP/1.1 " + std::to_string(row.status) + " ");
    // A body the answer did not need closes the connection.
    const bool closes = row.status == 415;
    expect_answer(row, answer, closes ? Headers{{"connection", "close"}} : Headers{});
  }
}

TEST_F(ApiRoutes, AnswersEveryRowOverHttp2) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const HttpAnswer answer =
        curl_http2(program_->port(), {row.method, row.target, row.headers, row.body});
    EXPECT_EQ(answer.status_line.substr(0, 7), "HTTP/2 ");
    // No `extra` even for the 415 rows: HTTP/2 does not allow a connection header field.
    expect_answer(row, answer);
  }
}

TEST_F(ApiRoutes, KeepsAConnectionOpenBetweenRequests) {
  RawConnection connection(program_->port());
  for (int i = 0; i < 3; ++i) {
    connection.send("GET /ping HTTP/1.1\r\nHost: api\r\n\r\n");
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, kPingBody);
    // In HTTP/1.1 a connection persists by default, so the server need not say so.
    EXPECT_FALSE(answer.header("connection"));
  }
  // Pipelined requests are answered in order.
  connection.send(
      "GET /ping HTTP/1.1\r\nHost: api\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: api\r\n\r\n"
      "HEAD /ping HTTP/1.1\r\nHost: api\r\n\r\n");
  EXPECT_EQ(connection.read_answer().status, 200u);
  EXPECT_EQ(connection.read_answer().status, 404u);
  // Must be read as a HEAD answer, or the reader would take the announced 15 bytes for a body to
  // come.
  const HttpAnswer head = connection.read_answer(true);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "15");
  connection.send("GET /ping HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(connection.read_answer().header("connection"), "close");
  bool closed = false;
  EXPECT_EQ(connection.read_to_end(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ApiRoutes, ServesHttp10) {
  {
    RawConnection connection(program_->port());
    // HTTP/1.0 needs no Host, while the same request as HTTP/1.1 is refused with 400. It also
    // closes by default, so the end is expected without a Connection field in the request.
    connection.send("GET /ping HTTP/1.0\r\n\r\n");
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, kPingBody);
    bool closed = false;
    EXPECT_EQ(connection.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
  }
  RawConnection connection(program_->port());
  // The second round works only if the server really kept the connection open after the first.
  for (int i = 0; i < 2; ++i) {
    connection.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const HttpAnswer answer = connection.read_answer();
    EXPECT_EQ(answer.body, kPingBody);
    EXPECT_EQ(answer.header("connection"), "keep-alive");
  }
}

TEST_F(ApiRoutes, AnswersARequestShorterThanTheHttp2PrefaceAtOnce) {
  // "GET / HTTP/1.0" plus its empty line is shorter than the 24-byte preface.
  RawConnection connection(program_->port());
  // These 18 bytes are 6 short of the preface. A server that waited for 24 bytes before choosing
  // the protocol would hang here, as the client sends nothing more.
  connection.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(connection.read_answer().status, 404u);
}

}  // namespace
}  // namespace corvexis::e2e
