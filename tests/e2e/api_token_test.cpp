// The API with a bearer token in the settings: every route and fallback over
// HTTP/1.1 and HTTP/2, with the token missing, wrong, under another scheme and
// right; the preflight without it; and the token in no output of the program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"

namespace corvexis::e2e {
namespace {

using Headers = std::map<std::string, std::string>;

// The token holds no quote, backslash or space, so the tests can paste it unescaped into a header
// line and into a quoted TOML string. It is long and unusual enough that a plain substring search
// tells whether an output shows it.
constexpr std::string_view kToken = "s3cret-Token_e2e";
// Both the wanted body of a refusal and its wanted Content-Length, 29, come from this text.
constexpr std::string_view kRefusal = "Missing or wrong bearer token";

// How a request presents itself.
struct Credential {
  std::string name;
  // A whole header line without its line end: http1_request adds the CR LF, while http2_request
  // hands the line over as it is.
  std::optional<std::string> field;  // the "Authorization" line, if any
  bool accepted;
};

// The last entry must stay an accepted one, since ARefusedChatStartsNoTurn takes
// credentials().back() for its served request. The wrong token ends in the whole right one, so an
// answer that repeats the refused field is caught by the search for the token. The prefix is one
// character short, 15 of 16, and fails a comparison that stops at the shorter length.
std::vector<Credential> credentials() {
  const std::string token(kToken);
  return {
      {"no token", std::nullopt, false},
      {"a wrong token", "Authorization: Bearer wrong-" + token, false},
      {"a prefix of the token", "Authorization: Bearer " + token.substr(0, token.size() - 1),
       false},
      {"another scheme", "Authorization: Basic " + token, false},
      {"the token without a scheme", "Authorization: " + token, false},
      {"the token", "Authorization: Bearer " + token, true},
      {"the token, scheme in lower case", "Authorization: bearer " + token, true},
  };
}

// Every route and fallback, with the status it gets when the token is right.
struct Route {
  std::string method;
  std::string target;
  std::optional<std::string> body;
  // Applies to accepted credentials only. A refused one gets 401 on every entry, also where the
  // right token would lead to 404 or 405.
  unsigned served_status;
};

// Other tests take the served chat as kRoutes[6], so a new entry belongs after it, or those
// indexes must move too.
const Route kRoutes[] = {
    {"GET", "/ping", std::nullopt, 200},
    {"HEAD", "/ping", std::nullopt, 200},
    {"POST", "/ping", std::nullopt, 405},
    {"GET", "/chat", std::nullopt, 405},
    {"HEAD", "/chat", std::nullopt, 405},
    {"DELETE", "/chat", std::nullopt, 405},
    {"POST", "/chat", R"({"message":"hi"})", 200},
    {"GET", "/elsewhere", std::nullopt, 404},
    {"PUT", "/", std::nullopt, 404},
    {"GET", "/ping/", std::nullopt, 404},
};

// Writes the request out byte by byte, so that nothing is added to what the test means to send.
// The chat body {"message":"hi"} gives Content-Length: 16; a route without a body gets neither
// content field.
std::string http1_request(const Route& route, const std::optional<std::string>& field) {
  std::string request = route.method + " " + route.target + " HTTP/1.1\r\nHost: api\r\n";
  if (field) {
    request += *field + "\r\n";
  }
  if (route.body) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(route.body->size()) +
        "\r\n";
  }
  // The empty line ends the head even when no body follows; without it the server would go on
  // waiting for more fields.
  return request + "\r\n" + route.body.value_or("");
}

CurlRequest http2_request(const Route& route, const std::optional<std::string>& field) {
  CurlRequest request{route.method, route.target, {}, route.body};
  if (field) {
    request.headers.push_back(*field);
  }
  // Unlike the HTTP/1.1 form, this one sets no length.
  if (route.body) {
    request.headers.push_back("Content-Type: application/json");
  }
  return request;
}

// Everything an answer holds, for the search for the token.
std::string text_of(const HttpAnswer& answer) {
  std::string text = answer.status_line + "\n";
  for (const auto& [name, value] : answer.headers) {
    text += name + ": " + value + "\n";
  }
  return text + answer.body;
}

// Compares the whole set of fields, not just the expected ones, so a field added to or lost from a
// refusal fails here.
void expect_refusal(const Route& route, const HttpAnswer& answer) {
  EXPECT_EQ(answer.status, 401u);
  // An answer to HEAD has no body, yet the Content-Length wanted below stays 29, the length the
  // body would have for another method.
  EXPECT_EQ(answer.body, route.method == "HEAD" ? "" : kRefusal);
  Headers got = answer.header_map();
  // The date changes from run to run, and the connection field is left to the test that depends on
  // it. Both are erased from a copy, so a caller can still look them up in the answer.
  got.erase("date");
  got.erase("connection");
  const Headers want = {{"www-authenticate", "Bearer"},
                        {"content-type", "text/plain; charset=utf-8"},
                        {"content-length", std::to_string(kRefusal.size())},
                        {"access-control-allow-origin", "*"},
                        {"vary", std::string(kVary)}};
  EXPECT_EQ(got, want);
}

// One fake server and one program serve all tests of the suite, so the server's request count
// carries over from test to test. A test must compare with a count it took itself, not with zero.
class ApiToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server comes first because the program is given its address at the start.
    ollama_ = std::make_unique<testing::FakeOllama>();
    program_ =
        std::make_unique<ApiProgram>(ollama_->base_url(), true, std::nullopt, std::string(kToken));
    ASSERT_TRUE(program_->wait_listening()) << program_->process().err();
  }
  static void TearDownTestSuite() {
    // The program goes before the server it talks to, the reverse of the start.
    program_.reset();
    ollama_.reset();
  }

  // Checks one answer and keeps its text for the search for the token.
  void check(const Route& route, const Credential& credential, const HttpAnswer& answer) {
    if (credential.accepted) {
      EXPECT_EQ(answer.status, route.served_status);
      // The challenge belongs to a refusal only; a 404 or 405 with the right token must not carry
      // it.
      EXPECT_FALSE(answer.header("www-authenticate"));
    } else {
      expect_refusal(route, answer);
    }
    // Served and refused answers are both kept, since either could show the token.
    outputs_ += text_of(answer);
  }

  static inline std::unique_ptr<testing::FakeOllama> ollama_;
  static inline std::unique_ptr<ApiProgram> program_;
  // Not static: each test runs on a new fixture object and so begins with an empty text.
  std::string outputs_;
};

// Sends each of the 7 credentials to each of the 10 routes, 70 requests, and searches all answers
// together at the end.
TEST_F(ApiToken, AnswersEveryRouteAndFallbackOverHttp1) {
  for (const Credential& credential : credentials()) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(credential.name + ": " + route.method + " " + route.target);
      // The last argument marks HEAD, whose answer announces a length but brings no body to read.
      const HttpAnswer answer = exchange(program_->port(), http1_request(route, credential.field),
                                         route.method == "HEAD");
      check(route, credential, answer);
    }
  }
  EXPECT_EQ(outputs_.find(kToken), std::string::npos);
}

TEST_F(ApiToken, AnswersEveryRouteAndFallbackOverHttp2) {
  for (const Credential& credential : credentials()) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(credential.name + ": " + route.method + " " + route.target);
      const HttpAnswer answer =
          curl_http2(program_->port(), http2_request(route, credential.field));
      // Shows that the exchange really ran over HTTP/2; a fall back to HTTP/1.1 would otherwise
      // pass the same checks.
      EXPECT_EQ(answer.status_line.substr(0, 7), "HTTP/2 ");
      check(route, credential, answer);
    }
  }
  EXPECT_EQ(outputs_.find(kToken), std::string::npos);
}

// Browsers send a preflight without credentials, so a 401 here would keep every page from using
// the token at all.
TEST_F(ApiToken, APreflightNeedsNoTokenAndNamesTheAuthorizationField) {
  const std::string preflight =
      "OPTIONS /chat HTTP/1.1\r\nHost: api\r\nOrigin: https://page.test\r\n"
      "Access-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: authorization, content-type\r\n\r\n";
  const HttpAnswer http1 = exchange(program_->port(), preflight);
  const HttpAnswer http2 = curl_http2(
      program_->port(), {"OPTIONS",
                         "/chat",
                         {"Origin: https://page.test", "Access-Control-Request-Method: POST",
                          "Access-Control-Request-Headers: authorization"},
                         std::nullopt});
  for (const HttpAnswer* answer : {&http1, &http2}) {
    EXPECT_EQ(answer->status, 200u);
    Headers got = answer->header_map();
    // Only the date is erased, so over either protocol a connection field would fail the
    // comparison.
    got.erase("date");
    // The authorization field is named beside the asterisk because, by the Fetch standard, the
    // wildcard does not cover it.
    const Headers want = {{"access-control-allow-origin", "*"},
                          {"vary", std::string(kVary)},
                          {"access-control-allow-methods", "*"},
                          {"access-control-allow-headers", "*, authorization"},
                          {"allow", "POST"},
                          {"content-length", "0"}};
    EXPECT_EQ(got, want);
  }
}

TEST_F(ApiToken, ARefusedChatStartsNoTurn) {
  // Taken at the start because earlier tests of the suite have already had chats served.
  const std::size_t before = ollama_->request_count();
  for (const Credential& credential : credentials()) {
    if (credential.accepted) {
      continue;
    }
    SCOPED_TRACE(credential.name);
    const Route& chat = kRoutes[6];
    EXPECT_EQ(exchange(program_->port(), http1_request(chat, credential.field)).status, 401u);
    EXPECT_EQ(curl_http2(program_->port(), http2_request(chat, credential.field)).status, 401u);
  }
  // Each answer above came back whole: a turn would have been asked of the
  // Ollama server before it.
  EXPECT_EQ(ollama_->request_count(), before);
  // The counterpart of the refusals: the same request with an accepted credential raises the count
  // by one, which shows that the unchanged count above means something. The temporary vector lives
  // until the end of the full expression, long enough for http1_request to read the field by
  // reference.
  const HttpAnswer served =
      exchange(program_->port(), http1_request(kRoutes[6], credentials().back().field));
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.body, R"({"reply":"Hello"})");
  EXPECT_EQ(ollama_->request_count(), before + 1);
  // The token never reaches the Ollama server.
  for (const testing::ReceivedRequest& request : ollama_->requests()) {
    EXPECT_EQ(request.raw.find(kToken), std::string::npos);
  }
}

TEST_F(ApiToken, ARefusedRequestDoesNotWaitForItsBody) {
  // The head announces a body that is never sent: the answer comes from the
  // head alone, and the connection closes after it.
  RawConnection connection(program_->port());
  connection.send(
      "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000000\r\nAuthorization: Bearer wrong\r\n\r\n");
  // Were the server to wait for the announced 1000000 bytes, no answer would come to be read here.
  const HttpAnswer answer = connection.read_answer();
  expect_refusal(kRoutes[6], answer);
  // The unread body makes the connection unusable for a further request, because its bytes could
  // not be told from the next head.
  EXPECT_EQ(answer.header("connection"), "close");
}

TEST(ApiTokenSettings, TheConsoleAndItsErrorsNeverShowTheToken) {
  // This test has a program of its own, because it ends the program and checks its exit status and
  // complete output.
  ApiProgram program(no_ollama_url(), true, std::nullopt, std::string(kToken));
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const HttpAnswer answer = exchange(
      program.port(), http1_request(kRoutes[6], "Authorization: Bearer " + std::string(kToken)));
  // The answer is 200 even though the console turn below is expected to fail with the same
  // settings.
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body.find(kToken), std::string::npos);
  // A console turn that fails ends the program with its error report.
  program.process().write("hello\n");
  program.process().close_input();
  EXPECT_EQ(program.process().wait(10s), 1);
  EXPECT_EQ(program.process().out().find(kToken), std::string::npos);
  EXPECT_EQ(program.process().err().find(kToken), std::string::npos);
  // Makes sure that an error report was written, so the search of the error output did not just
  // pass over an empty text.
  EXPECT_NE(program.process().err().find("Error: "), std::string::npos);
}

// The message brings its own final line feed, so the colour reset stands alone on the last line of
// the report.
std::string red_config_line(std::string_view message) {
  return "\x1b[1;31mFailed to load config corvexis.toml: " + std::string(message) + "\x1b[0m\n";
}

TEST(ApiTokenSettings, AnEmptyOrMistypedTokenStopsTheStart) {
  struct Case {
    std::string name;
    std::string token_line;
    std::string want_err;
  };
  const Case cases[] = {
      {"empty", "token = \"\"",
       red_config_line("TOML parse error at line 18, column 9\n"
                       "   |\n"
                       "18 | token = ***\n"
                       "   |         ^^^\n"
                       "invalid value: string \"\", expected a non-empty token\n")},
      {"an integer", "token = 4242424242",
       red_config_line("TOML parse error at line 18, column 9\n"
                       "   |\n"
                       "18 | token = ***\n"
                       "   |         ^^^\n"
                       "invalid type: integer, expected a string\n")},
      {"an array", "token = [\"" + std::string(kToken) + "\"]",
       red_config_line("TOML parse error at line 18, column 9\n"
                       "   |\n"
                       "18 | token = ***\n"
                       "   |         ^^^\n"
                       "invalid type: sequence, expected a string\n")},
      {"with a space", "token = \"" + std::string(kToken) + " x\"",
       red_config_line("TOML parse error at line 18, column 9\n"
                       "   |\n"
                       "18 | token = ***\n"
                       "   |         ^^^\n"
                       "invalid value: a string with a character outside visible ASCII, "
                       "expected a token of visible ASCII characters\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = settings_file({.api_enabled = true}) + c.token_line + "\n";
    Workspace workspace(&file);
    const auto result = testing::run(workspace.options(), "hello\n");
    EXPECT_EQ(result.status, 1);
    // Not even the banner appears: the settings are refused before the console starts.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.want_err);
    // The integer case holds this number instead of kToken, so it needs its own search.
    EXPECT_EQ(result.err.find("4242424242"), std::string::npos);
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
  }
}

TEST(ApiTokenSettings, TheArrayFormKeepsTheApiOpen) {
  const std::uint16_t port = testing::unused_port();
  std::string file = settings_file({});
  // Cuts the table away to the end of the text, because TOML does not allow server.api to be both
  // a table and an array.
  file = file.substr(0, file.find("[server.api]"));
  // A seventh element is ignored, as any element beyond the sixth always was.
  file += "[server]\napi = [true, true, false, \"127.0.0.1\", \"0.0.0.0\", " +
          std::to_string(port) + ", \"" + std::string(kToken) + "\"]\n";
  Workspace workspace(&file);
  testing::Process process(workspace.options());
  ASSERT_TRUE(connect_when_listening(process, port)) << process.err();
  // Sent without an Authorization field: 200 instead of 401 shows that the token in the array has
  // no effect.
  const HttpAnswer answer = exchange(port, "GET /ping HTTP/1.1\r\nHost: api\r\n\r\n");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, kPingBody);
  process.close_input();
  EXPECT_TRUE(process.wait(5s));
}

}  // namespace
}  // namespace corvexis::e2e
