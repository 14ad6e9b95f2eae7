// The API's bearer token: which "authorization" values carry it, what the
// router answers a request without it, and that neither protocol reads the
// body of such a request or starts its answer.

#include "api_access.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "http2_exchange.hpp"
#include "http2_session.hpp"
#include "http2_test_client.hpp"
#include "router.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Upper and lower case are mixed so that a comparison ignoring case would be caught:
// "S3CRET-TOKEN" has to be refused.
constexpr std::string_view kToken = "s3cret-Token";
// Must equal the text that router.cpp sends, byte for byte. Its 29 characters are also the
// content-length expected of a refusal.
constexpr std::string_view kRefusal = "Missing or wrong bearer token";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Each element stands for one header field line, added in order, so two elements model a repeated
// field and an empty vector a request without the field.
Authorization fields(std::vector<std::string_view> values) {
  Authorization authorization;
  for (const std::string_view value : values) {
    authorization.add(value);
  }
  return authorization;
}

TEST(ApiAccess, AcceptsTheBearerSchemeWithTheTokenOnly) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> values;
    Credentials want;
  };
  // The accepted rows vary only the scheme's case, the number of spaces after it and the white
  // space around the value. The refused rows include near misses on both sides of the 12-character
  // token: 11 characters of it, and 13 with a digit added. A repeated field is refused even when
  // both values are right, so the check can't depend on which one is read first.
  const Case cases[] = {
      {"the token", {"Bearer s3cret-Token"}, Credentials::kAccepted},
      {"scheme in lower case", {"bearer s3cret-Token"}, Credentials::kAccepted},
      {"scheme in upper case", {"BEARER s3cret-Token"}, Credentials::kAccepted},
      {"several spaces after the scheme", {"Bearer   s3cret-Token"}, Credentials::kAccepted},
      {"white space around the value", {" \tBearer s3cret-Token\t "}, Credentials::kAccepted},
      {"no field", {}, Credentials::kRefused},
      {"empty field", {""}, Credentials::kRefused},
      {"scheme alone", {"Bearer"}, Credentials::kRefused},
      {"scheme and a space", {"Bearer "}, Credentials::kRefused},
      {"the token alone", {"s3cret-Token"}, Credentials::kRefused},
      {"another scheme", {"Basic s3cret-Token"}, Credentials::kRefused},
      {"the scheme run into the token", {"Bearers3cret-Token"}, Credentials::kRefused},
      {"a tab after the scheme", {"Bearer\ts3cret-Token"}, Credentials::kRefused},
      {"a wrong token", {"Bearer wrong"}, Credentials::kRefused},
      {"the token in another case", {"Bearer S3CRET-TOKEN"}, Credentials::kRefused},
      {"a prefix of the token", {"Bearer s3cret-Toke"}, Credentials::kRefused},
      {"the token and more", {"Bearer s3cret-Token2"}, Credentials::kRefused},
      {"the token and a second word", {"Bearer s3cret-Token x"}, Credentials::kRefused},
      {"the token twice", {"Bearer s3cret-Token", "Bearer s3cret-Token"}, Credentials::kRefused},
      {"a wrong field, then the token",
       {"Bearer wrong", "Bearer s3cret-Token"},
       Credentials::kRefused},
  };
  const ApiAccess access(kToken);
  EXPECT_TRUE(access.token_required());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(access.check(fields(c.values)), c.want);
    // Without a token nothing is checked.
    EXPECT_EQ(ApiAccess().check(fields(c.values)), Credentials::kNotRequired);
  }
}

using Headers = std::map<std::string, std::string>;

// A repeated name makes emplace report false and fails the test, so comparing two of these maps
// also proves that no header is sent twice. The map sorts by name, which leaves the order of the
// headers unchecked.
Headers headers_of(const Response& response) {
  Headers headers;
  for (const Header& header : response.headers) {
    EXPECT_TRUE(headers.emplace(header.name, header.value).second) << header.name;
  }
  return headers;
}

TEST(Route, RefusesEveryRequestButThePreflightWithoutTheToken) {
  const Headers cors = {{"access-control-allow-origin", "*"}, {"vary", std::string(kVary)}};
  // The full set of headers, compared as a whole: an extra one fails as surely as a missing one.
  // An "allow" header, for instance, would reveal that the path exists.
  Headers refused = cors;
  refused.insert({{"www-authenticate", "Bearer"},
                  {"content-type", "text/plain; charset=utf-8"},
                  {"content-length", std::to_string(kRefusal.size())}});
  struct Case {
    std::string_view method, target;
  };
  // With the token these would end differently: GET /ping is served, DELETE /chat meets the method
  // fallback, and "/ping/" is unknown because paths match exactly. Getting the same refusal for
  // all of them shows that credentials are judged before the route table is searched.
  const Case requests[] = {
      {"GET", "/ping"},  {"HEAD", "/ping"},   {"POST", "/ping"}, {"POST", "/chat"},
      {"GET", "/chat"},  {"DELETE", "/chat"}, {"GET", "/"},      {"GET", "/ping/"},
      {"PUT", "/other"}, {"BREW", "/coffee"},
  };
  for (const Case& c : requests) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Dispatch dispatch = route(c.method, c.target, Credentials::kRefused);
    EXPECT_EQ(dispatch.target, Target::kUnauthorized);
    // An assertion that stops the test, because answer_now has no answer of its own for a request
    // that may wait and would give its 404.
    ASSERT_FALSE(may_wait(dispatch));
    // GET and HEAD /ping have answers prepared in advance; a refused request must not be given one
    // of those.
    EXPECT_FALSE(prepared_answer(dispatch));
    const Response response = answer_now(dispatch);
    EXPECT_EQ(response.status, 401u);
    // For HEAD, finish sets content-length before it clears the body, so the header still says 29
    // while the body is empty. The headers can therefore be compared with the same map for every
    // method.
    EXPECT_EQ(response.body, c.method == "HEAD" ? "" : kRefusal);
    EXPECT_EQ(headers_of(response), refused);
  }

  // The preflight is answered without the token, and names the field that
  // carries it.
  const Case preflights[] = {{"OPTIONS", "/chat"}, {"OPTIONS", "/ping"}, {"OPTIONS", "/x"}};
  // Both values mean that a token is set, and that alone decides the header list of a preflight;
  // whether this request carried the token makes no difference.
  for (const Credentials credentials : {Credentials::kRefused, Credentials::kAccepted}) {
    for (const Case& c : preflights) {
      SCOPED_TRACE(std::string(c.target));
      const Response response = answer_now(route(c.method, c.target, credentials));
      EXPECT_EQ(response.status, 200u);
      Headers headers = headers_of(response);
      // The lookup yields an empty string for an absent header, so a missing one fails the
      // comparison here instead of throwing.
      EXPECT_EQ(headers["access-control-allow-headers"], "*, authorization");
      EXPECT_EQ(headers["access-control-allow-methods"], "*");
      EXPECT_EQ(headers["access-control-allow-origin"], "*");
    }
  }
  // Called without credentials, route assumes that no token is set, and the plain wildcard is then
  // enough.
  EXPECT_EQ(headers_of(answer_now(route("OPTIONS", "/chat")))["access-control-allow-headers"], "*");
}

// POST /chat is kept out of the loop because answer_now can't produce its answer; the last line
// checks only that it still reaches the handler that may wait.
TEST(Route, ServesARequestWithTheTokenAsWithoutAToken) {
  const std::pair<std::string_view, std::string_view> requests[] = {
      {"GET", "/ping"}, {"HEAD", "/ping"}, {"POST", "/ping"}, {"GET", "/chat"}, {"GET", "/x"}};
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(std::string(method) + " " + std::string(target));
    const Response with = answer_now(route(method, target, Credentials::kAccepted));
    const Response without = answer_now(route(method, target));
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.body, without.body);
    EXPECT_EQ(headers_of(with), headers_of(without));
    EXPECT_EQ(route(method, target, Credentials::kAccepted).target, route(method, target).target);
  }
  EXPECT_TRUE(may_wait(route("POST", "/chat", Credentials::kAccepted)));
}

// A stand-in for the handlers that counts the requests it was given.
int answers_started = 0;

// AnswerFunction is a plain function pointer and can't capture anything, which is why the count is
// a global that each case resets. An awaitable starts suspended, so the count rises when the
// answer is awaited, not when this function is merely called.
net::awaitable<Response> counting_answer(const Dispatch& dispatch, Request) {
  ++answers_started;
  co_return finish(dispatch, Response{200, {}, {}});
}

// Serves one HTTP/1 connection whose client sends `input` and ends its side;
// returns what the server sent.
std::string serve_http1_with(std::string_view input, ApiAccess access) {
  // The server side gets fds[0] and the test keeps fds[1]. The input is sent before any reader
  // exists, so it has to fit in the socket's buffer.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(::send(fds[1], input.data(), input.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(input.size()));
  ::shutdown(fds[1], SHUT_WR);
  net::io_context context;
  net::ip::tcp::socket socket(context);
  // The descriptor is a Unix socket labelled as TCP; reading and writing a stream work the same on
  // it. From here the socket object owns fds[0] and closes it, so only fds[1] is closed by hand.
  socket.assign(net::ip::tcp::v4(), fds[0]);
  bool finished = false;
  // The handler runs on any end of the connection, by return or by exception, and sets the flag
  // that stops the loop below.
  net::co_spawn(context, serve_connection(std::move(socket), counting_answer, access),
                [&finished](std::exception_ptr) { finished = true; });
  // The connection ends by itself once the client has ended its side; the
  // deadline only bounds the test.
  while (!finished && context.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(finished);
  std::string bytes;
  char chunk[65536];
  // The server has finished by now, so whatever it sent is already waiting. The read doesn't
  // block: zero means that the other side is closed, a negative result that nothing is left.
  for (;;) {
    const ssize_t n = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  return bytes;
}

TEST(Http1Token, ARefusedRequestIsAnsweredFromItsHead) {
  // The head announces a body that never comes: a server that waited for it
  // would see the client's end inside the body.
  const std::string head =
      "POST /chat HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n";
  // The last row is the control: with the right token the handler does start, which shows that the
  // zero counts of the other rows come from the refusal and not from a counter that never moves.
  const struct {
    std::string_view name;
    std::string authorization;
    bool started;
  } cases[] = {
      {"no token", "", false},
      {"a wrong token", "Authorization: Bearer wrong\r\n", false},
      {"another scheme", "Authorization: Basic s3cret-Token\r\n", false},
      {"the token", "Authorization: Bearer s3cret-Token\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_started = 0;
    // The shared head stops after a header line, so the row's field can follow it; the final line
    // break adds the empty line that ends the head.
    const std::string answer = serve_http1_with(head + c.authorization + "\r\n", ApiAccess(kToken));
    EXPECT_EQ(answers_started, c.started ? 1 : 0);
    if (!c.started) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
      // Searching with the line breaks on both sides matches a complete header line, not part of a
      // longer name or value.
      EXPECT_NE(answer.find("\r\nwww-authenticate: Bearer\r\n"), std::string::npos);
      EXPECT_NE(answer.find("\r\naccess-control-allow-origin: *\r\n"), std::string::npos);
      // The announced 100000 bytes were never read. On a connection kept open, they would be taken
      // for the start of the next request.
      EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos);
      // The text directly after the empty line, at the very end, also shows that no second answer
      // follows the refusal.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(kRefusal))) << answer;
    }
    // Checked for the accepted row too: no answer may repeat the token.
    EXPECT_EQ(answer.find(kToken), std::string::npos);
  }
}

TEST(Http1Token, KeepsTheConnectionForRequestsWithoutABody) {
  const std::string answer = serve_http1_with(
      "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer s3cret-Token\r\n\r\n",
      ApiAccess(kToken));
  // The first answer has to be the 401, so a 200 found anywhere belongs to the second request and
  // proves that the connection outlived the refusal.
  const std::size_t second = answer.find("HTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"status":"ok"})")) << answer;
}

// Gives the first value under the name. The marker for an absent header differs from an empty
// value and reads clearly in a failed comparison.
std::string header(const testing::Http2TestClient::Answer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) {
      return value;
    }
  }
  return "(none)";
}

TEST(Http2Token, ARefusedStreamIsAnsweredFromItsHead) {
  // The same rule as over HTTP/1, with a repeated field added: two correct values in one stream
  // are still refused.
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> authorization;
    bool started;
  } cases[] = {
      {"no token", {}, false},
      {"a wrong token", {{"authorization", "Bearer wrong"}}, false},
      {"another scheme", {{"authorization", "Basic s3cret-Token"}}, false},
      {"the token twice",
       {{"authorization", "Bearer s3cret-Token"}, {"authorization", "Bearer s3cret-Token"}},
       false},
      {"the token", {{"authorization", "Bearer s3cret-Token"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_started = 0;
    net::io_context io;
    // A new session for each row, so that no stream or running task carries over from the row
    // before.
    Http2Session session(io.get_executor(), counting_answer, ApiAccess(kToken));
    ASSERT_TRUE(session.start());
    testing::Http2TestClient client;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"content-type", "application/json"}};
    fields.insert(fields.end(), c.authorization.begin(), c.authorization.end());
    // The body never comes.
    const std::int32_t id = client.request("POST", "/chat", fields, false);
    testing::exchange(io, client, session);
    const testing::Http2TestClient::Answer& answer = client.answers[id];
    EXPECT_EQ(answers_started, c.started ? 1 : 0);
    EXPECT_EQ(answer.status, c.started ? "200" : "401");
    if (!c.started) {
      EXPECT_EQ(answer.body, kRefusal);
      EXPECT_EQ(header(answer, "www-authenticate"), "Bearer");
      EXPECT_EQ(header(answer, "access-control-allow-origin"), "*");
    }
    // Nothing may stay behind for a stream whose body is still open, whether it was refused or
    // answered by the handler.
    EXPECT_EQ(session.running_tasks(), 0u);

    // A preflight needs no token.
    const std::int32_t preflight = client.request("OPTIONS", "/chat");
    testing::exchange(io, client, session);
    EXPECT_EQ(client.answers[preflight].status, "200");
    EXPECT_EQ(header(client.answers[preflight], "access-control-allow-headers"),
              "*, authorization");
  }
}

}  // namespace
}  // namespace corvexis::server
