// One HTTP/1 connection served over a socket pair: the client's bytes are
// written and its side shut down, then the connection task runs until it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "corvexis/testing/http_answers.hpp"
#include "nothrow.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Drives serve_connection with raw request bytes over an AF_UNIX socket pair and checks what comes
// back. The table tests hand rows to expect_served, which passes the input through serve and
// compares the resulting Served: the statuses in order, whether the last answer announced a close,
// and whether the connection really ended. serve sends the whole input before the event loop runs
// and drains the reply only after it stops, so nothing there happens concurrently.
// serve_without_closing instead runs a client coroutine beside the server on one io_context, for
// answers that must come while the client's side is still open. Both end in read_answers, which
// turns the collected bytes into statuses.
struct Served {
  // The status of each answer, interim ones included.
  std::vector<unsigned> statuses;
  // Whether the last answer said "connection: close".
  bool said_close = false;
  // Whether the server ended the connection by itself.
  bool ended = false;
  // Everything the server sent.
  std::string bytes;
};

// Splits what the server sent into answers; bodies by their content-length,
// unless the answers are to HEAD requests.
void read_answers(std::string_view bytes, Served& served, bool to_head) {
  // The callback says whether an answer belongs to a HEAD request. It ignores its argument and
  // gives one reply for the whole connection, so an input must not mix HEAD with other methods.
  const corvexis::testing::SplitAnswers split =
      corvexis::testing::split_answers(bytes, [to_head](std::size_t) { return to_head; });
  for (const auto& answer : split.answers) {
    served.statuses.push_back(answer.status);
    // Overwritten on each pass, so the value of the last answer stays. With no answers at all it
    // keeps its default of false, which the rows with an empty status list rely on.
    served.said_close = answer.header("connection") == "close";
  }
  // These checks do not stop the function, so the statuses gathered so far still reach the caller
  // and show up in its own comparison.
  EXPECT_EQ(split.rest, "") << "bytes that are no answer";
  EXPECT_FALSE(split.body_cut) << bytes;
}

Served serve(std::string_view input, bool to_head = false) {
  // fds[0] becomes the server's end and fds[1] the client's.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Nothing reads the other end yet, so the input has to fit into the socket's buffer; a larger
  // one would block here. An empty input sends 0 bytes and passes. MSG_NOSIGNAL turns a broken
  // pipe into a failed expectation instead of a signal that kills the test program.
  EXPECT_EQ(::send(fds[1], input.data(), input.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(input.size()));
  ::shutdown(fds[1], SHUT_WR);

  net::io_context context;
  net::ip::tcp::socket socket(context);
  // serve_connection takes a TCP socket, so the AF_UNIX descriptor is wrapped as one; both are
  // byte streams. The socket owns fds[0] from here on, which is why only fds[1] is closed by hand
  // below.
  socket.assign(net::ip::tcp::v4(), fds[0]);
  bool finished = false;
  // The exception is dropped: a connection task that ends by throwing counts as finished just like
  // one that returns. Tests notice such an end only through missing or different answers.
  net::co_spawn(context, serve_connection(std::move(socket)),
                [&finished](std::exception_ptr) { finished = true; });
  // A connection that does not end by itself is the fault this looks for;
  // the deadline only bounds the test.
  context.run_for(2s);

  Served served;
  std::string bytes;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  char chunk[65536];
  for (;;) {
    // The descriptor is non-blocking by now, so a connection that is still open gives -1 once its
    // bytes are read, where a blocking call would hang the test.
    const ssize_t n = ::recv(fds[1], chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A result of 0 means the server's end is closed, and finished means that its task has
      // completed. Both are needed: a task still running at the deadline, or a socket still open
      // after it, counts as not ended.
      served.ended = n == 0 && finished;
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  read_answers(bytes, served, to_head);
  // Moved only after read_answers, which works on a view of this string.
  served.bytes = std::move(bytes);
  return served;
}

// The client of serve_without_closing: sends `input`, reads until an
// answer's head has come, then ends its side and reads to the end.
net::awaitable<void> talk_until_answered(net::ip::tcp::socket& client, std::string_view input,
                                         std::string& bytes, bool& done) {
  // Unlike the reads below, this write throws on failure. The exception ends the coroutine before
  // done is set, so the caller reports the connection as not ended.
  co_await net::async_write(client, net::buffer(input), net::use_awaitable);
  char chunk[4096];
  // Searches everything received so far, so a blank line split between two reads is still found.
  while (bytes.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await client.async_read_some(net::buffer(chunk), nothrow);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept. At the end of the stream n is 0 and this adds nothing.
    bytes.append(chunk, n);
    if (ec) {
      break;
    }
  }
  // Ends only the sending direction; the rest of the answer can still be read.
  client.shutdown(net::ip::tcp::socket::shutdown_send);
  // Has no other exit than an error or the end of the stream, so a server that keeps its side open
  // holds the client here until the deadline and done stays false.
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(net::buffer(chunk), nothrow);
    bytes.append(chunk, n);
    if (ec) {
      break;
    }
  }
  done = true;
}

// Like serve, but the client keeps its side open until an answer's head has
// come (or the server ended the connection), and only then closes it.
Served serve_without_closing(std::string_view input) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Both ends share this context and its one thread: the two coroutines take turns whenever one
  // waits for bytes, so neither can block the other.
  net::io_context context;
  net::ip::tcp::socket server(context);
  server.assign(net::ip::tcp::v4(), fds[0]);
  net::ip::tcp::socket client(context);
  client.assign(net::ip::tcp::v4(), fds[1]);
  bool finished = false;
  net::co_spawn(context, serve_connection(std::move(server)),
                [&finished](std::exception_ptr) { finished = true; });
  std::string bytes;
  bool client_done = false;
  // The coroutine holds references to client, bytes and client_done and a view of input. They stay
  // valid because it is resumed only inside run_for below, while this frame is alive.
  net::co_spawn(context, talk_until_answered(client, input, bytes, client_done), net::detached);
  // A server that waits for more bytes never answers: the deadline bounds
  // the test, and the answer is checked below.
  context.run_for(5s);
  Served served;
  // Needs both sides: the server's task has completed and the client has read to the end of the
  // stream.
  served.ended = finished && client_done;
  read_answers(bytes, served, false);
  served.bytes = std::move(bytes);
  return served;
}

// Content-Length is taken from the body, so the framing is right even when the JSON is not:
// chat("{") announces 1 byte and chat("") announces 0. A refusal is then about the content, and a
// request appended after it starts at the right byte.
std::string chat(std::string_view body, std::string_view version = "HTTP/1.1") {
  return "POST /chat " + std::string(version) +
         "\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Appended to other requests as a probe: an extra 200 shows that the server found the end of the
// request before it and kept the connection.
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";

// One exchange and its expected outcome. An empty status list means that the server must send no
// answer. Rows leave closes out when the connection should end only because the client has shut
// down its side.
struct Case {
  std::string name;
  std::string input;
  std::vector<unsigned> statuses;
  // Whether the last answer closes the connection itself.
  bool closes = false;
};

// Compares the whole status list, so one answer too many fails as well as one too few. The
// connection must end in either case; closes only tells whether the server announced it.
void expect_served(const Case& c) {
  SCOPED_TRACE(c.name);
  const Served served = serve(c.input);
  EXPECT_EQ(served.statuses, c.statuses);
  EXPECT_EQ(served.said_close, c.closes);
  EXPECT_TRUE(served.ended) << "the connection was left open";
}

TEST(Http1Connection, EndsOnceTheClientClosedAndItsAnswersAreWritten) {
  // A rejected JSON body leaves the connection usable, as the pipelined row shows with 400
  // followed by 200, while another media type is answered 415 with a close. A head cut short by
  // the client's shutdown gets no answer at all.
  const Case cases[] = {
      {"rejected chat body", chat("{"), {400}},
      {"empty chat body", chat(""), {400}},
      {"chat body without message", chat(R"({"x":1})"), {422}},
      {"chat body of another media type",
       "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi",
       {415},
       true},
      {"rejected chat body, then a pipelined ping", chat("{") + std::string(kPing), {400, 200}},
      {"two pipelined pings", std::string(kPing) + std::string(kPing), {200, 200}},
      {"unknown path", "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n", {404}},
      {"wrong method", "DELETE /chat HTTP/1.1\r\nHost: a\r\n\r\n", {405}},
      {"HTTP/1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200}},
      {"HTTP/1.0 keep-alive, rejected chat body",
       "POST /chat HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
       "Content-Length: 1\r\n\r\n{",
       {400}},
      {"half a head", "GET /ping HTTP/1.1\r\nHo", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, AnswersEveryKindOfRequestWithTheSameBytes) {
  // Every answer byte for byte, the date aside; the ones of /ping in every
  // form a client may ask for it, and answers made anew beside them.
  constexpr std::string_view kCors =
      "access-control-allow-origin: *\r\n"
      "vary: origin, access-control-request-method, access-control-request-headers\r\n";
  // Stops before the blank line so that a row can add a connection field, which is expected after
  // the date. The length 15 is that of {"status":"ok"}, and the HEAD row expects it too although
  // no body follows.
  const std::string ping_head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" +
                                std::string(kCors) + "content-length: 15\r\ndate: D\r\n";
  const std::string ping = ping_head + "\r\n{\"status\":\"ok\"}";
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\n" + std::string(kCors) + "content-length: 0\r\ndate: D\r\n\r\n";
  struct BytesCase {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const BytesCase cases[] = {
      {"GET", std::string(kPing), ping},
      {"GET with a query", "GET /ping?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", ping},
      {"HEAD", "HEAD /ping HTTP/1.1\r\nHost: a\r\n\r\n", ping_head + "\r\n"},
      {"closing", "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       ping_head + "connection: close\r\n\r\n{\"status\":\"ok\"}"},
      {"HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n",
       ping_head + "connection: close\r\n\r\n{\"status\":\"ok\"}"},
      {"HTTP/1.0 keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       ping_head + "connection: keep-alive\r\n\r\n{\"status\":\"ok\"}"},
      {"pipelined with an unknown path",
       std::string(kPing) + "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" + std::string(kPing),
       ping + not_found + ping},
  };
  // Each date value ("Sun, 06 Nov 1994 08:49:37 GMT") becomes "D".
  const auto without_dates = [](std::string bytes) {
    constexpr std::string_view kField = "\r\ndate: ";
    // The length of a date such as the one above: 25 bytes up to the end of the time, then 4 for "
    // GMT".
    constexpr std::size_t kDateBytes = 29;
    // The search goes on one byte past the last match. Starting at the match itself would find the
    // same field again after the replacement and never end.
    for (std::size_t at = bytes.find(kField); at != std::string::npos;
         at = bytes.find(kField, at + 1)) {
      const std::size_t value = at + kField.size();
      // The size is checked first so that compare never starts past the end. 25 + 6 is 31, the 29
      // date bytes plus the CRLF. A value of another shape is left as it is and then fails the
      // comparison with the expected bytes.
      if (bytes.size() - value >= kDateBytes + 2 && bytes.compare(value + 25, 6, " GMT\r\n") == 0) {
        bytes.replace(value, kDateBytes, "D");
      }
    }
    return bytes;
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name selects HEAD handling, so it must stay exactly "HEAD": that answer announces
    // 15 bytes that do not come, and the splitter would otherwise take its body as cut.
    const Served served = serve(c.input, c.name == "HEAD");
    EXPECT_EQ(without_dates(served.bytes), c.want);
  }
}

TEST(Http1Connection, RefusesTransferCodingsThatDoNotFrameTheBody) {
  // Each body would be a request of its own if the head were taken.
  const std::string smuggled = "5\r\nhello\r\n0\r\n\r\n" + std::string(kPing);
  // Each field passed in brings its own CRLF; the one added after them is the blank line that ends
  // the head.
  const auto with_fields = [&](std::string_view fields) {
    return "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n" +
           std::string(fields) + "\r\n" + smuggled;
  };
  // The status 400 alone does not tell a refused framing from a refused body. The refusals also
  // announce a close and answer nothing more, while the two accepted rows at the end keep the
  // connection and answer the ping with 200.
  const Case cases[] = {
      {"identity", with_fields("Transfer-Encoding: identity\r\n"), {400}, true},
      {"chunked, identity", with_fields("Transfer-Encoding: chunked, identity\r\n"), {400}, true},
      {"xchunked", with_fields("Transfer-Encoding: xchunked\r\n"), {400}, true},
      {"empty value", with_fields("Transfer-Encoding: \r\n"), {400}, true},
      {"gzip, chunked", with_fields("Transfer-Encoding: gzip, chunked\r\n"), {400}, true},
      {"gzip, then chunked in a second field",
       with_fields("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       {400},
       true},
      {"chunked twice",
       with_fields("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       {400},
       true},
      {"chunked with a parameter", with_fields("Transfer-Encoding: chunked;x=1\r\n"), {400}, true},
      {"chunked and content-length",
       with_fields("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       {400},
       true},
      {"content-length and chunked",
       with_fields("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       {400},
       true},
      {"differing content-lengths",
       with_fields("Content-Length: 5\r\nContent-Length: 6\r\n"),
       {400},
       true},
      {"chunked in HTTP/1.0",
       "POST /chat HTTP/1.0\r\nContent-Type: application/json\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           smuggled,
       {400},
       true},
      // The body "hello" is not JSON; the ping after it is a request of its own.
      {"chunked", with_fields("Transfer-Encoding: chunked\r\n"), {400, 200}},
      {"chunked in other case and white space",
       with_fields("transfer-encoding:  Chunked \r\n"),
       {400, 200}},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, RoutesAbsoluteFormTargetsByTheirPath) {
  const auto get = [](std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  };
  const Case cases[] = {
      {"path", get("http://127.0.0.1:8967/ping"), {200}},
      {"path and query", get("http://127.0.0.1:8967/ping?x=1"), {200}},
      {"scheme and host in upper case", get("HTTP://LOCALHOST/ping"), {200}},
      {"https", get("https://a/ping"), {200}},
      {"user information", get("http://u:p@a/ping"), {200}},
      {"empty path", get("http://127.0.0.1:8967"), {404}},
      {"empty path with a query", get("http://a?/ping"), {404}},
      {"another path", get("http://a/ping/"), {404}},
      {"a path that only looks like a URL", get("/http://a/ping"), {404}},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, SkipsEmptyLinesBeforeARequestLine) {
  // In the row after a body, Content-Length covers just the "{", so the extra CRLF falls between
  // the two requests. Empty lines without a request get no answer, and a CR with no LF behind it
  // is not an empty line.
  const Case cases[] = {
      {"CRLF", "\r\n" + std::string(kPing), {200}},
      {"bare LF and CRLF", "\n\r\n\n" + std::string(kPing), {200}},
      {"after a body", chat("{") + "\r\n" + std::string(kPing), {400, 200}},
      {"only empty lines", "\r\n\r\n", {}},
      {"a lone CR", "\r" + std::string(kPing), {400}, true},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, RequiresOneHostInHttp11) {
  // The fields are counted, not compared: two equal hosts are refused too, and an empty one counts
  // as present. The host inside an absolute target does not replace the field. HTTP/1.0 without a
  // host closes after its 200 because it did not ask for keep-alive.
  const Case cases[] = {
      {"no host", "GET /ping HTTP/1.1\r\n\r\n", {400}, true},
      {"two hosts", "GET /ping HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", {400}, true},
      {"two hosts, other case", "GET /ping HTTP/1.1\r\nhost: a\r\nHOST: b\r\n\r\n", {400}, true},
      {"empty host", "GET /ping HTTP/1.1\r\nHost:\r\n\r\n", {200}},
      {"HTTP/1.0 without host", "GET /ping HTTP/1.0\r\n\r\n", {200}, true},
      {"HTTP/1.0 with two hosts", "GET /ping HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", {400}, true},
      {"absolute form without host", "GET http://a/ping HTTP/1.1\r\n\r\n", {400}, true},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, ServesHigherMinorVersionsOfHttp1AsHttp11) {
  const auto get = [](std::string_view version) {
    return "GET /ping " + std::string(version) + "\r\nHost: a\r\n\r\n";
  };
  // HTTP/1.2 keeps the connection open by default and needs a Host, as HTTP/1.1 does. "HTTP/1.10"
  // is refused because the minor version is a single digit. The last row differs from the real
  // HTTP/2 preface only in having "XX" where that has "SM".
  const Case cases[] = {
      {"HTTP/1.2, then a pipelined ping", get("HTTP/1.2") + std::string(kPing), {200, 200}},
      {"HTTP/1.9", get("HTTP/1.9"), {200}},
      {"HTTP/1.2 without host", "GET /ping HTTP/1.2\r\n\r\n", {400}, true},
      {"HTTP/1.2 closing",
       "GET /ping HTTP/1.2\r\nHost: a\r\nConnection: close\r\n\r\n",
       {200},
       true},
      {"HTTP/2.0", get("HTTP/2.0"), {400}, true},
      {"HTTP/3.0", get("HTTP/3.0"), {400}, true},
      {"HTTP/1.10", get("HTTP/1.10"), {400}, true},
      {"HTTP/0.9", get("HTTP/0.9"), {400}, true},
      {"a wrong connection preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", {400}, true},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
  // The answer is an HTTP/1.1 one.
  EXPECT_TRUE(serve(get("HTTP/1.2")).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(Http1Connection, RefusesATargetOfNoneOfTheFourForms) {
  const auto request = [](std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  };
  // A 400 with a close means the target was refused for its form; a 404 on an open connection
  // means that it was accepted but matches no route. Routing uses the path undecoded: "/p%69ng"
  // would decode to "/ping" and still gets 404.
  const Case cases[] = {
      {"!", request("GET", "!"), {400}, true},
      {"a word", request("GET", "ping"), {400}, true},
      {"a fragment", request("GET", "/ping#x"), {400}, true},
      {"a non-ASCII byte", request("GET", "/\xc3\xa9"), {400}, true},
      {"a quote", request("GET", "/ping?x=\"\""), {400}, true},
      {"an unclosed IPv6 literal", request("GET", "http://[::1/ping"), {400}, true},
      {"a port that is no number", request("GET", "http://a:b/ping"), {400}, true},
      {"a scheme that begins with a digit", request("GET", "1http://a/ping"), {400}, true},
      // What browsers send unencoded in a path or a query is served.
      {"a broken percent-encoding", request("GET", "/%zz"), {404}},
      {"a percent sign at the end", request("GET", "/ping%"), {404}},
      {"a brace in the query", request("GET", "/ping?x={}"), {200}},
      {"a backslash", request("GET", "/ping\\"), {404}},
      // Each of the four forms, whatever the method.
      {"origin form", request("GET", "/p%69ng?a=/b?c:d@e!$&'()*+,;="), {404}},
      {"origin form with a query", request("GET", "/ping?x=%41"), {200}},
      {"absolute form", request("GET", "http://[::1]:80/ping"), {200}},
      {"absolute form of another scheme", request("GET", "urn:x:y"), {404}},
      {"authority form", request("CONNECT", "a:443"), {404}},
      {"authority form with an IPv6 address", request("CONNECT", "[::1]:443"), {404}},
      {"asterisk form", request("OPTIONS", "*"), {200}},
      {"asterisk form with GET", request("GET", "*"), {404}},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, RefusesAnInvalidHost) {
  const auto with_host = [](std::string_view host, std::string_view version = "HTTP/1.1") {
    return "GET /ping " + std::string(version) + "\r\nHost: " + std::string(host) + "\r\n\r\n";
  };
  // A valid host need not match anything, since these requests are routed by path alone. "a%4"
  // fails because an escape needs two hex digits, as "a%41" has. Without brackets the colons of
  // "::1" cannot be told from the one before a port. HTTP/1.0 may omit the field, but a value that
  // is sent is still checked.
  const Case cases[] = {
      {"a space", with_host("a b"), {400}, true},
      {"user information", with_host("u@a"), {400}, true},
      {"a port that is no number", with_host("a:b"), {400}, true},
      {"two ports", with_host("a:1:2"), {400}, true},
      {"an unclosed IPv6 literal", with_host("[::1"), {400}, true},
      {"an IPv6 address without brackets", with_host("::1"), {400}, true},
      {"an IPv6 address of nine pieces", with_host("[1:2:3:4:5:6:7:8:9]"), {400}, true},
      {"a slash", with_host("a/b"), {400}, true},
      {"a broken percent-encoding", with_host("a%4"), {400}, true},
      {"in HTTP/1.0", with_host("a b", "HTTP/1.0"), {400}, true},
      {"a name and a port", with_host("localhost:8967"), {200}},
      {"an IPv4 address", with_host("127.0.0.1:1"), {200}},
      {"an IPv6 address", with_host("[::1]:8967"), {200}},
      {"an IPv6 address with an IPv4 end", with_host("[::ffff:127.0.0.1]"), {200}},
      {"an IPvFuture literal", with_host("[v1.x:y]"), {200}},
      {"an empty port", with_host("a:"), {200}},
      {"percent-encoded and sub-delims", with_host("a%41!$&'()*+,;="), {200}},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, RefusesObsFoldAndAnswersNothingOfTheBody) {
  // In the content-length row the body is itself a ping of 31 bytes. If the folded length were
  // lost and the request taken as having no body, that ping would be answered as a second request;
  // a single 400 shows that it was not.
  const Case cases[] = {
      {"a folded field", "GET /ping HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", {400}, true},
      {"a field folded with a tab",
       "GET /ping HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n",
       {400},
       true},
      {"a folded content-length",
       "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
       "Content-Length:\r\n " +
           std::to_string(kPing.size()) + "\r\n\r\n" + std::string(kPing),
       {400},
       true},
      {"white space before the first field",
       "GET /ping HTTP/1.1\r\n X: a\r\nHost: a\r\n\r\n",
       {400},
       true},
  };
  for (const Case& c : cases) {
    expect_served(c);
  }
}

TEST(Http1Connection, RefusesABareLineFeedInAChunkedBodysFramingAtOnce) {
  // The client sends no more and keeps its side open: the answer must come
  // without waiting for a CRLF.
  const std::string head =
      "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Each input is well-formed up to its last byte, a bare LF, so only that byte can cause the
  // refusal. The rows place it at each point of the chunked framing where a line ends.
  const Case cases[] = {
      {"a chunk line", head + "2\n", {400}, true},
      {"a chunk line with an extension", head + "2;x=y\n", {400}, true},
      {"the end of chunk data", head + "2\r\n{}\n", {400}, true},
      {"the last chunk", head + "2\r\n{}\r\n0\n", {400}, true},
      {"a trailer field", head + "2\r\n{}\r\n0\r\nx: y\n", {400}, true},
      {"an empty line", head + "\n", {400}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // expect_served would not do here: its client shuts down its side first, and the end of input
    // would hide a server that keeps waiting for more.
    const Served served = serve_without_closing(c.input);
    EXPECT_EQ(served.statuses, c.statuses);
    EXPECT_EQ(served.said_close, c.closes);
    EXPECT_TRUE(served.ended) << "the connection was left open";
    // Ties the 400 to the line ending; a truncated or unacceptable body could otherwise give the
    // same status for another reason.
    EXPECT_NE(served.bytes.find("Failed to buffer the request body: bad line ending"),
              std::string::npos)
        << served.bytes;
  }
}

}  // namespace
}  // namespace corvexis::server
