// POST /chat end to end: the chat turn through a fake Ollama server, several
// turns at once, and a client that leaves before its answer.

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"

namespace corvexis::e2e {
namespace {

// Content-Length is the body's size in bytes, not characters; it tells the server where the
// request ends, since the connection stays open for the answer.
std::string chat_request(std::string_view body) {
  return "POST /chat HTTP/1.1\r\nHost: api\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Every test runs twice: with Ollama's address by number, which the program
// reaches without curl, and by the name localhost, which goes through curl.
class ApiChat : public ::testing::TestWithParam<bool> {
 protected:
  // The address of a loopback server in the form under test.
  std::string address(const std::string& url) const { return GetParam() ? e2e::by_name(url) : url; }
};

TEST_P(ApiChat, AnswersWithTheReplyOverBothProtocols) {
  testing::FakeOllama ollama;
  // The reply holds a line break, quotes and a two-byte letter, so it comes through intact only if
  // the program decodes Ollama's JSON and escapes its own correctly.
  ollama.set_handler([](const testing::ReceivedRequest&) {
    return testing::chat_answer("line\n\"quoted\" caf\xC3\xA9");
  });
  // Declared after the fake server, whose address it needs at start, and so destroyed before it:
  // the server outlives the program that talks to it.
  ApiProgram program(address(ollama.base_url()));
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  // In the raw literals \n and \" stay as backslash escapes, as JSON wants them. The letter's
  // bytes sit in an ordinary literal between them, because a raw one would keep \xC3 as four
  // characters.
  const std::string want = R"({"reply":"line\n\"quoted\" caf)" "\xC3\xA9" R"("})";

  const HttpAnswer http1 = exchange(program.port(), chat_request(R"({"message":"hi"})"));
  EXPECT_EQ(http1.status, 200u);
  EXPECT_EQ(http1.body, want);
  EXPECT_EQ(http1.header("content-type"), "application/json");
  // Counted in bytes: the body is 34 long, two of them for the accented letter.
  EXPECT_EQ(http1.header("content-length"), std::to_string(want.size()));
  EXPECT_EQ(http1.header("access-control-allow-origin"), "*");

  // The body is an array here instead of an object with a message, and the answer must be the
  // same.
  const HttpAnswer http2 = curl_http2(
      program.port(), {"POST", "/chat", {"Content-Type: application/json"}, R"(["hi"])"});
  EXPECT_EQ(http2.status, 200u);
  EXPECT_EQ(http2.body, want);
  EXPECT_EQ(http2.header("content-type"), "application/json");
}

TEST_P(ApiChat, AFailedTurnIsAnswered200WithTheError) {
  ApiProgram program(address(no_ollama_url()));
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const HttpAnswer answer = exchange(program.port(), chat_request(R"({"message":""})"));
  EXPECT_EQ(answer.status, 200u);
  // rfind from position 0 can match only at the start, so this is a prefix test; the error text
  // after it is left open.
  EXPECT_EQ(answer.body.rfind(R"({"reply":"Error: Agent execution failed: LLM error: )", 0), 0u)
      << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST_P(ApiChat, RunsSeveralTurnsAtOnce) {
  constexpr std::size_t kTurns = 4;
  testing::FakeOllama ollama;
  // No answer goes out before every request has arrived.
  ollama.set_handler([](const testing::ReceivedRequest&) {
    auto answer = testing::chat_answer("together");
    // Makes the test prove concurrency: a program that took one turn at a time would wait for the
    // first answer while that answer waits for three more requests.
    answer.hold_until_requests = kTurns;
    return answer;
  });
  ApiProgram program(address(ollama.base_url()));
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  std::vector<std::future<HttpAnswer>> answers;
  for (std::size_t i = 0; i < kTurns; ++i) {
    // std::launch::async gives each client its own thread; a deferred call would not start before
    // get(), after the wait for all requests. The index is copied because the loop goes on
    // changing it. Turns 0 and 2 use HTTP/1.1, 1 and 3 HTTP/2.
    answers.push_back(std::async(std::launch::async, [&program, i] {
      if (i % 2 == 0) {
        return exchange(program.port(), chat_request(R"({"message":"hi"})"));
      }
      return curl_http2(program.port(),
                        {"POST", "/chat", {"Content-Type: application/json"}, R"(["hi"])"});
    }));
  }
  EXPECT_TRUE(ollama.wait_for_requests(kTurns));
  for (auto& answer : answers) {
    // get() also rethrows what exchange() threw in its thread, such as a connection that ended
    // early.
    const HttpAnswer got = answer.get();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, R"({"reply":"together"})");
  }
}

TEST_P(ApiChat, HTTP2StreamsOfOneConnectionRunAtOnce) {
  constexpr std::size_t kTurns = 3;
  testing::FakeOllama ollama;
  ollama.set_handler([](const testing::ReceivedRequest&) {
    auto answer = testing::chat_answer("together");
    answer.hold_until_requests = kTurns;
    return answer;
  });
  ApiProgram program(address(ollama.base_url()));
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  // curl sends the URLs of one command as streams of one connection.
  std::vector<std::string> args = {"--http2-prior-knowledge", "--silent", "--show-error",
                                   "--max-time", "20", "--parallel", "--parallel-immediate"};
  const std::string url = "http://127.0.0.1:" + std::to_string(program.port()) + "/chat";
  for (std::size_t i = 0; i < kTurns; ++i) {
    args.insert(args.end(), {"--header", "Content-Type: application/json", "--data-binary",
                             R"({"message":"hi"})", url});
    // --next starts a request with options of its own, hence the repeated header and body. It goes
    // between requests only, so three turns take two.
    if (i + 1 < kTurns) {
      args.push_back("--next");
    }
  }
  const auto result = testing::run({.program = "/usr/bin/curl", .args = args}, "", 30s);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string want;
  for (std::size_t i = 0; i < kTurns; ++i) {
    want += R"({"reply":"together"})";
  }
  // The streams may finish in any order; with equal bodies and no headers in the output, the
  // joined text is the same either way.
  EXPECT_EQ(result.out, want);
  const auto requests = ollama.requests();
  ASSERT_EQ(requests.size(), kTurns);
}

TEST_P(ApiChat, AClientThatLeavesAbandonsItsTurn) {
  testing::FakeOllama ollama;
  ollama.set_handler([](const testing::ReceivedRequest&) {
    auto answer = testing::chat_answer("too late");
    // No answer can come before release(), so a close seen until then is the program giving up its
    // request, not a finished turn.
    answer.hold_until_released = true;
    return answer;
  });
  ApiProgram program(address(ollama.base_url()));
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  {
    SCOPED_TRACE("HTTP/1.1");
    RawConnection connection(program.port());
    connection.send(chat_request(R"({"message":"hi"})"));
    // The client must not leave until its turn has reached Ollama, or there would be no request to
    // abandon. The connection closes at the end of this block.
    ASSERT_TRUE(ollama.wait_for_requests(1));
  }
  // The program drops its request to the Ollama server with it.
  EXPECT_TRUE(ollama.wait_for_client_closes(1));
  {
    SCOPED_TRACE("HTTP/2");
    testing::Process curl({.program = "/usr/bin/curl",
                           .args = {"--http2-prior-knowledge", "--silent", "--header",
                                    "Content-Type: application/json", "--data-binary",
                                    R"({"message":"hi"})",
                                    "http://127.0.0.1:" + std::to_string(program.port()) +
                                        "/chat"}});
    // The counts run on from the first half, as the server is the same: this is the second
    // request, and the second close is awaited below.
    ASSERT_TRUE(ollama.wait_for_requests(2));
    // SIGKILL leaves curl no chance to end its HTTP/2 session in order; the program sees only the
    // socket close.
    curl.signal(SIGKILL);
    curl.wait();
  }
  EXPECT_TRUE(ollama.wait_for_client_closes(2));
  // The server goes on serving.
  EXPECT_EQ(exchange(program.port(), "GET /ping HTTP/1.1\r\nHost: api\r\n\r\n").body, kPingBody);
  ollama.release();
}

// The generated suffix names the path in each test's name, so a failure shows whether the numeric
// address or localhost was in use.
INSTANTIATE_TEST_SUITE_P(Paths, ApiChat, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "by_name" : "by_number";
                         });

}  // namespace
}  // namespace corvexis::e2e
