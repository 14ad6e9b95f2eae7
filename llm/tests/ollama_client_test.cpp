#include "corvexis/llm/ollama_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "answer_bytes.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "corvexis/testing/http_proxy.hpp"
#include "curl_multi.hpp"
#include "exchange.hpp"

namespace corvexis::llm {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using testing::Answer;
using testing::FakeOllama;

constexpr auto kDeadline = std::chrono::seconds(20);

const std::vector<ChatMessage> kMessages = {{Role::kSystem, "Helpful assistant"},
                                            {Role::kUser, "hi"}};

constexpr std::string_view kBody =
    R"({"model":"m","messages":[{"role":"system","content":"Helpful assistant"},)"
    R"({"role":"user","content":"hi"}],"stream":false,"options":{"top_p":null,"top_k":null},)"
    R"("format":null})";

// The proxy variables of the environment, cleared for each test so that the
// machine's own settings play no part.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Every test runs twice: with plain http addresses served without curl, and
// with curl serving every exchange.
class OllamaClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      unsetenv(name);
    }
    detail::use_curl_only(GetParam());
  }
  void TearDown() override {
    SetUp();
    detail::use_curl_only(false);
    detail::limit_answer_memory(SIZE_MAX);
    detail::fail_multi_actions(false);
  }
};

// One exchange with a new client on its own io_context, within the deadline.
Result<ChatAnswer> exchange(std::string base_url, std::vector<ChatMessage> messages = kMessages,
                            std::string model = "m") {
  net::io_context io;
  std::optional<Result<ChatAnswer>> outcome;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto client = OllamaClient::create(std::move(base_url), std::move(model));
        if (!client) {
          outcome = tl::unexpected(client.error());
          co_return;
        }
        outcome = co_await client->send_chat(std::move(messages));
      },
      net::detached);
  io.run_for(kDeadline);
  if (!outcome) {
    ADD_FAILURE() << "the exchange did not finish in time";
    return fail("timed out");
  }
  return *outcome;
}

std::string failure_of(const Result<ChatAnswer>& result) {
  return result ? "(success)" : result.error().message;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_P(OllamaClientTest, SendsExactlyTheRequestAndReadsTheAnswer) {
  FakeOllama server;
  auto result = exchange(server.base_url());
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(result->reply_text(), "Hello");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\ncontent-type: application/json\r\naccept: */*\r\nContent-Length: " +
                std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody));
}

TEST_P(OllamaClientTest, FailuresBeforeAnythingIsSent) {
  struct Case {
    std::string_view base_url, want;
  };
  const Case cases[] = {
      {"", "Invalid Request: Missing base_url"},
      {"127.0.0.1:11434", "HTTP Error: builder error"},
      {"http://[::1", "HTTP Error: builder error"},
      {"http://exa mple.com", "HTTP Error: builder error"},
      {"localhost:11434", "HTTP Error: builder error for url (localhost:11434/api/chat)"},
      {"ftp://127.0.0.1:1", "HTTP Error: builder error for url (ftp://127.0.0.1:1/api/chat)"},
      {"file:///tmp", "HTTP Error: builder error for url (file:///tmp/api/chat)"},
      {"data:text/plain,", "HTTP Error: builder error for url (data:text/plain,/api/chat)"},
      {"FOO://user:secret@Host", "HTTP Error: builder error for url (foo://Host/api/chat)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(failure_of(exchange(std::string(c.base_url))), c.want);
  }
}

TEST_P(OllamaClientTest, NothingListening) {
  const std::string port = std::to_string(closed_port());
  EXPECT_EQ(failure_of(exchange("http://127.0.0.1:" + port)),
            "HTTP Error: error sending request for url (http://127.0.0.1:" + port + "/api/chat)");
  // The URL in the text is the serialised one.
  EXPECT_EQ(failure_of(exchange("HTTP://127.0.0.1:" + port + "/a/../b")),
            "HTTP Error: error sending request for url (http://127.0.0.1:" + port + "/b/api/chat)");
}

Answer raw(std::string bytes) {
  Answer answer;
  answer.raw = std::move(bytes);
  return answer;
}

Answer dropped_after(Answer answer, std::size_t bytes) {
  answer.drop_after = bytes;
  return answer;
}

Answer without_length(Answer answer) {
  answer.content_length = false;
  return answer;
}

// A chunked 200 whose first chunk size is `digits`, after which the server
// waits (until the client closes): the size alone must end the exchange.
Answer held_after_chunk_size(std::string digits) {
  Answer answer;
  answer.headers = {{"transfer-encoding", "chunked"}};
  answer.content_length = false;
  answer.body = digits + "\r\n" + std::string(64, 'x');
  answer.pause_after = digits.size() + 2;
  return answer;
}

TEST_P(OllamaClientTest, AnswersAndTheirFailureTexts) {
  using testing::json_answer;
  using testing::status_answer;
  struct Case {
    std::string_view name;
    Answer answer;
    std::string_view want;  // "" for success; "{url}" stands for the request URL
    std::optional<std::string> reply = std::nullopt;
  };
  const std::string big(100000, 'x');
  const Case cases[] = {
      {"404", status_answer(404, "Not Found"),
       "HTTP Error: HTTP status client error (404 Not Found) for url ({url})"},
      {"500", status_answer(500, "Internal Server Error"),
       "HTTP Error: HTTP status server error (500 Internal Server Error) for url ({url})"},
      {"own phrase", status_answer(503, "Model Loading"),
       "HTTP Error: HTTP status server error (503 Model Loading) for url ({url})"},
      {"empty phrase", status_answer(404, ""),
       "HTTP Error: HTTP status client error (404 Not Found) for url ({url})"},
      {"no phrase", raw("HTTP/1.1 401\r\ncontent-length: 0\r\n\r\n"),
       "HTTP Error: HTTP status client error (401 Unauthorized) for url ({url})"},
      {"unknown code", status_answer(499, ""),
       "HTTP Error: HTTP status client error (499 <unknown status code>) for url ({url})"},
      {"unknown server code", status_answer(599, ""),
       "HTTP Error: HTTP status server error (599 <unknown status code>) for url ({url})"},
      {"status body never read", dropped_after(status_answer(502, "Bad Gateway", big), 10),
       "HTTP Error: HTTP status server error (502 Bad Gateway) for url ({url})"},
      {"600 is no error status", status_answer(600, "Odd", R"({"response":"r"})"), "", "r"},
      {"not JSON", json_answer("Hello"), "HTTP Error: error decoding response body"},
      {"empty body", json_answer(""), "HTTP Error: error decoding response body"},
      {"message without content", json_answer(R"({"message":{"role":"assistant"}})"),
       "HTTP Error: error decoding response body"},
      {"tool call without name",
       json_answer(R"({"message":{"content":"x","tool_calls":[{"function":{"arguments":{}}}]}})"),
       "HTTP Error: error decoding response body"},
      {"truncated body", dropped_after(testing::chat_answer("Hello"), 20),
       "HTTP Error: error decoding response body"},
      {"closed before answering",
       [] {
         Answer answer;
         answer.close_without_answer = true;
         return answer;
       }(),
       "HTTP Error: error sending request for url ({url})"},
      {"garbage instead of a status line", raw("SSH-2.0-OpenSSH\r\n"),
       "HTTP Error: error sending request for url ({url})"},
      {"body ended by closing", without_length(json_answer(R"({"response":"closed"})")), "",
       "closed"},
      {"chunked body",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"res\r\n"
           "f\r\nponse\":\"chunk\"}\r\n0\r\n\r\n"),
       "", "chunk"},
      {"chunks with extensions and trailers",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10;a=b\r\n{\"response\":\"t\"}\r\n"
           "0\r\nx-trailer: 1\r\n\r\n"),
       "", "t"},
      {"broken chunks", raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"),
       "HTTP Error: error decoding response body"},
      {"error status with broken chunks",
       raw("HTTP/1.1 404 Not Found\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"),
       "HTTP Error: HTTP status client error (404 Not Found) for url ({url})"},
      {"no content", raw("HTTP/1.1 204 No Content\r\n\r\n"),
       "HTTP Error: error decoding response body"},
      {"100 Continue first",
       raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 16\r\n\r\n"
           "{\"response\":\"c\"}"),
       "", "c"},
      {"top-level content first", json_answer(R"({"content":"top","message":{"content":"m"}})"), "",
       "top"},
      {"message null means no text", json_answer(R"({"message":null,"done":true})"), "",
       std::nullopt},
      {"large answer", testing::chat_answer(big), "", big},
      {"interim answer first",
       raw("HTTP/1.1 103 Early Hints\r\nlink: </x>\r\n\r\nHTTP/1.1 200 OK\r\n"
           "content-length: 16\r\n\r\n{\"response\":\"e\"}"),
       "", "e"},
      // Misbehaving servers; both exchanges end each of these alike.
      {"switching protocols unasked",
       raw("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n"
           "content-length: 16\r\n\r\n{\"response\":\"s\"}"),
       "HTTP Error: error sending request for url ({url})"},
      {"chunk size beyond 63 bits", held_after_chunk_size("ffffffffffffffff"),
       "HTTP Error: error decoding response body"},
      {"chunk size of 17 digits", held_after_chunk_size("00000000000000001"),
       "HTTP Error: error decoding response body"},
      {"redirect whose chunks break",
       raw("HTTP/1.1 307 Temporary Redirect\r\nlocation: /next\r\ntransfer-encoding: chunked\r\n"
           "\r\nzz\r\n"),
       "HTTP Error: error sending request for url ({url})"},
      {"redirect whose chunks are cut short",
       raw("HTTP/1.1 307 Temporary Redirect\r\nlocation: /next\r\ntransfer-encoding: chunked\r\n"
           "\r\n5\r\nab"),
       "HTTP Error: error sending request for url ({url})"},
      {"a transfer coding never asked for",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n10\r\n"
           "{\"response\":\"t\"}\r\n0\r\n\r\n"),
       "HTTP Error: error decoding response body"},
      {"the identity coding ends the body with the close",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\ncontent-length: 2\r\n\r\n"
           "{\"response\":\"i\"}"),
       "", "i"},
      // curl stacks at most five codings over all the fields of a head, and
      // takes none from an interim answer's head.
      {"five codings over several fields",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: identity, identity\r\n"
           "transfer-encoding: identity, identity\r\ntransfer-encoding: identity\r\n\r\n"
           "{\"response\":\"f\"}"),
       "", "f"},
      {"six codings over several fields",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: identity, identity, identity\r\n"
           "transfer-encoding: identity, identity, identity\r\n\r\n{\"response\":\"s\"}"),
       "HTTP Error: error sending request for url ({url})"},
      {"an interim answer's codings",
       raw("HTTP/1.1 100 Continue\r\ntransfer-encoding: chunked\r\n"
           "transfer-encoding: gzip, a, b, c, d, e\r\n\r\nHTTP/1.1 200 OK\r\n"
           "content-length: 16\r\n\r\n{\"response\":\"c\"}"),
       "", "c"},
      {"a bodiless answer's codings",
       raw("HTTP/1.1 204 No Content\r\ntransfer-encoding: a, b, c, d, e, f\r\n\r\n"),
       "HTTP Error: error decoding response body"},
      // curl follows it, but its next request cannot read the URL it made.
      {"redirect to a space in the fragment",
       raw("HTTP/1.1 302 Found\r\nlocation: http://127.0.0.1:1/x#a b\r\ncontent-length: 0\r\n\r\n"),
       "HTTP Error: error sending request for url (http://127.0.0.1:1/x#a%20b)"},
      {"redirect to data:",
       raw("HTTP/1.1 302 Found\r\nlocation: data:text/plain,x\r\ncontent-length: 0\r\n\r\n"),
       "HTTP Error: error sending request for url ({url})"},
      {"redirect to ws:",
       raw("HTTP/1.1 308 Permanent Redirect\r\nlocation: ws://127.0.0.1:1/\r\n"
           "content-length: 0\r\n\r\n"),
       "HTTP Error: error sending request for url ({url})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    server.enqueue(c.answer);
    auto result = exchange(server.base_url());
    std::string want(c.want);
    if (auto at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, server.base_url() + "/api/chat");
    }
    if (want.empty()) {
      ASSERT_TRUE(result) << failure_of(result);
      EXPECT_EQ(result->reply_text(), c.reply);
    } else {
      EXPECT_EQ(failure_of(result), want);
    }
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// A redirect is followed once its body has been read, as curl reads it: a
// length cut short by the close ends it; a connection that is to close is
// left at once.
TEST_P(OllamaClientTest, ARedirectIsFollowedAfterItsBody) {
  struct Case {
    std::string_view name, redirect;
  };
  const Case cases[] = {
      {"length cut short",
       "HTTP/1.1 307 Temporary Redirect\r\nlocation: /next\r\n"
       "content-length: 50000000000\r\n\r\nab"},
      {"whole chunks",
       "HTTP/1.1 307 Temporary Redirect\r\nlocation: /next\r\n"
       "transfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {"closing, with broken chunks",
       "HTTP/1.1 307 Temporary Redirect\r\nlocation: /next\r\n"
       "connection: close\r\ntransfer-encoding: chunked\r\n"
       "\r\nzz\r\n"},
      {"HTTP/1.0, with broken chunks",
       "HTTP/1.0 307 Temporary Redirect\r\nlocation: /next\r\n"
       "transfer-encoding: chunked\r\n\r\nzz\r\n"},
      {"without length", "HTTP/1.1 307 Temporary Redirect\r\nlocation: /next\r\n\r\nab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    server.enqueue(raw(std::string(c.redirect)));
    auto result = exchange(server.base_url());
    ASSERT_TRUE(result) << failure_of(result);
    EXPECT_EQ(result->reply_text(), "Hello");
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/next");
  }
}

// Nothing bounds an answer but memory; when memory runs out, the exchange
// fails as an answer that cannot be read, whatever the answer's framing.
TEST_P(OllamaClientTest, AnAnswerBeyondTheMemoryAtHandCannotBeRead) {
  constexpr std::size_t kMemory = 4096;
  struct Case {
    std::string_view name;
    Answer answer;
    bool fits;
  };
  const std::string fits = R"({"response":")" + std::string(kMemory - 16, 'x') + R"("})";
  const std::string beyond = R"({"response":")" + std::string(kMemory, 'x') + R"("})";
  const Case cases[] = {
      {"by length, fits", testing::json_answer(fits), true},
      {"by length", testing::json_answer(beyond), false},
      {"until the close", without_length(testing::json_answer(beyond)), false},
      {"chunked",
       raw("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
           [&] {
             std::ostringstream size;
             size << std::hex << beyond.size();
             return size.str();
           }() +
           "\r\n" + beyond + "\r\n0\r\n\r\n"),
       false},
  };
  detail::limit_answer_memory(kMemory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    server.enqueue(c.answer);
    auto result = exchange(server.base_url());
    EXPECT_EQ(failure_of(result),
              c.fits ? "(success)" : "HTTP Error: error decoding response body");
  }
  detail::limit_answer_memory(SIZE_MAX);
}

TEST_P(OllamaClientTest, TrailingSlashKeepsTheDoubleSlash) {
  FakeOllama server;
  server.enqueue(testing::status_answer(404, "Not Found"));
  EXPECT_EQ(failure_of(exchange(server.base_url() + "/")),
            "HTTP Error: HTTP status client error (404 Not Found) for url (" + server.base_url() +
                "//api/chat)");
  EXPECT_EQ(server.requests().at(0).target, "//api/chat");
}

TEST_P(OllamaClientTest, EachTurnGoesToItsOwnBaseAddress) {
  // Turns on one thread that switch between addresses, with and without
  // credentials, and back.
  FakeOllama first;
  FakeOllama second;
  const std::string port = std::to_string(second.port());
  const std::string bases[] = {first.base_url(),  "http://u:p@127.0.0.1:" + port,
                               first.base_url(),  "127.0.0.1:1",
                               second.base_url(), first.base_url()};
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(failure_of(exchange(base)),
              base == "127.0.0.1:1" ? "HTTP Error: builder error" : "(success)");
  }
  ASSERT_EQ(first.request_count(), 3u);
  ASSERT_EQ(second.request_count(), 2u);
  EXPECT_EQ(second.requests()[0].header("authorization"), "Basic dTpw");
  EXPECT_EQ(second.requests()[1].header("authorization"), std::nullopt);
  EXPECT_EQ(first.requests()[2].header("authorization"), std::nullopt);
}

TEST_P(OllamaClientTest, ModelNameAndTextsGoOutEscaped) {
  FakeOllama server;
  ASSERT_TRUE(exchange(server.base_url(), {{Role::kUser, "tab\there \"q\" \xc3\xa9"}}, "a\nb"));
  EXPECT_EQ(server.requests().at(0).body,
            R"({"model":"a\nb","messages":[{"role":"user","content":"tab\there \"q\" )"
            "\xc3\xa9"
            R"("}],"stream":false,"options":{"top_p":null,"top_k":null},"format":null})");
}

TEST_P(OllamaClientTest, BasicCredentialsComeFromTheAddressAndAreShownNowhere) {
  FakeOllama server;
  server.enqueue(testing::status_answer(401, "Unauthorized"));
  const std::string base = "http://us%65r:p%40ss:w@127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(failure_of(exchange(base)),
            "HTTP Error: HTTP status client error (401 Unauthorized) for url (" +
                server.base_url() + "/api/chat)");
  const auto request = server.requests().at(0);
  // "user:p@ss:w" in Base64.
  EXPECT_EQ(request.header("authorization"), "Basic dXNlcjpwQHNzOnc=");
  EXPECT_EQ(request.target, "/api/chat");
  EXPECT_EQ(request.raw.find("us%65r"), std::string::npos);

  // A user name alone.
  EXPECT_TRUE(exchange("http://only@127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(server.requests().at(1).header("authorization"), "Basic b25seTo=");

  const std::string port = std::to_string(closed_port());
  EXPECT_EQ(failure_of(exchange("http://user:secret@127.0.0.1:" + port)),
            "HTTP Error: error sending request for url (http://127.0.0.1:" + port + "/api/chat)");
}

// Answers /api/chat with a chain of `hops` redirects of the given status,
// ending in a chat answer.
void serve_redirects(FakeOllama& server, int hops, int status) {
  server.set_handler([hops, status](const testing::ReceivedRequest& request) {
    if (request.target == "/api/chat") {
      return hops == 0 ? testing::chat_answer("end")
                       : testing::redirect(status, "/hop/" + std::to_string(hops - 1));
    }
    int left = std::stoi(request.target.substr(5));
    return left == 0 ? testing::chat_answer("end")
                     : testing::redirect(status, "/hop/" + std::to_string(left - 1));
  });
}

TEST_P(OllamaClientTest, FollowsTenRedirects) {
  FakeOllama server;
  serve_redirects(server, 10, 307);
  auto result = exchange(server.base_url());
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(result->reply_text(), "end");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 11u);
  // 307 keeps the method and the body.
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().target, "/hop/0");
  EXPECT_EQ(requests.back().body, kBody);
}

TEST_P(OllamaClientTest, TheEleventhRedirectFails) {
  FakeOllama server;
  serve_redirects(server, 11, 302);
  EXPECT_EQ(failure_of(exchange(server.base_url())),
            "HTTP Error: error following redirect for url (" + server.base_url() + "/hop/1)");
  EXPECT_EQ(server.request_count(), 11u);
}

TEST_P(OllamaClientTest, SeeOtherTurnsThePostIntoAGet) {
  FakeOllama server;
  serve_redirects(server, 1, 303);
  ASSERT_TRUE(exchange(server.base_url()));
  EXPECT_EQ(server.requests().at(1).method, "GET");
  EXPECT_EQ(server.requests().at(1).body, "");
}

TEST_P(OllamaClientTest, StatusAfterARedirectNamesTheLastUrl) {
  FakeOllama server;
  server.enqueue(testing::redirect(308, "/elsewhere"));
  server.enqueue(testing::status_answer(404, "Not Found"));
  EXPECT_EQ(failure_of(exchange(server.base_url())),
            "HTTP Error: HTTP status client error (404 Not Found) for url (" + server.base_url() +
                "/elsewhere)");
}

TEST_P(OllamaClientTest, RedirectChainsAcrossAddressesByNumberAndByName) {
  FakeOllama server;
  const std::string port = std::to_string(server.port());
  const std::string by_name = "http://localhost:" + port;
  // Credentials go to the first host again, not to the same server by name.
  server.enqueue(testing::redirect(307, "/same"));
  server.enqueue(testing::redirect(308, by_name + "/named"));
  server.enqueue(testing::redirect(303, "/seen"));
  server.enqueue(testing::status_answer(404, "Gone Fishing"));
  EXPECT_EQ(
      failure_of(exchange("http://u:p@127.0.0.1:" + port)),
      "HTTP Error: HTTP status client error (404 Gone Fishing) for url (" + by_name + "/seen)");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  struct Want {
    std::string_view method, target, host;
    std::optional<std::string> authorization;
  };
  const std::string numbered = "127.0.0.1:" + port;
  const std::string named = "localhost:" + port;
  const Want wants[] = {{"POST", "/api/chat", numbered, "Basic dTpw"},
                        {"POST", "/same", numbered, "Basic dTpw"},
                        {"POST", "/named", named, std::nullopt},
                        {"GET", "/seen", named, std::nullopt}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, wants[i].method);
    EXPECT_EQ(requests[i].target, wants[i].target);
    EXPECT_EQ(requests[i].header("host"), std::string(wants[i].host));
    EXPECT_EQ(requests[i].header("authorization"), wants[i].authorization);
    EXPECT_EQ(requests[i].body, wants[i].method == "POST" ? std::string(kBody) : "");
    EXPECT_EQ(requests[i].connection, i + 1);
  }
  // The first request and the GET after "see other" as they go out.
  EXPECT_EQ(requests[0].raw, "POST /api/chat HTTP/1.1\r\nHost: " + numbered +
                                 "\r\nAuthorization: Basic dTpw\r\ncontent-type: application/json"
                                 "\r\naccept: */*\r\nContent-Length: " +
                                 std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody));
  EXPECT_EQ(requests[3].raw, "GET /seen HTTP/1.1\r\nHost: " + named +
                                 "\r\ncontent-type: application/json\r\naccept: */*\r\n\r\n");
}

TEST_P(OllamaClientTest, TheRedirectLimitCountsHopsByNumberAndByName) {
  FakeOllama server;
  const std::string by_name = "http://localhost:" + std::to_string(server.port());
  // The first answer sends the chain to the same server by name, where it
  // goes on for ten more hops.
  server.enqueue(testing::redirect(302, by_name + "/hop/10"));
  serve_redirects(server, 10, 302);
  EXPECT_EQ(failure_of(exchange(server.base_url())),
            "HTTP Error: error following redirect for url (" + by_name + "/hop/1)");
  EXPECT_EQ(server.request_count(), 11u);
}

TEST_P(OllamaClientTest, ProxiesFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<const char*, bool>> variables;  // name, whether it names the proxy
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", true}}},
      {"http_proxy", {{"http_proxy", true}}},
      {"ALL_PROXY", {{"ALL_PROXY", true}}},
      {"all_proxy", {{"all_proxy", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    testing::LoopbackProxy proxy(server.port());
    for (const auto& [name, is_proxy] : c.variables) {
      setenv(name, proxy.url().c_str(), 1);
    }
    auto result = exchange("http://ollama.invalid:11434");
    ASSERT_TRUE(result) << failure_of(result);
    EXPECT_EQ(proxy.request_lines(),
              std::vector<std::string>{"POST http://ollama.invalid:11434/api/chat HTTP/1.1"});
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("host"), "ollama.invalid:11434");
    EXPECT_EQ(request.header("proxy-connection"), std::nullopt);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.body, kBody);
    SetUp();
  }
}

TEST_P(OllamaClientTest, NoProxyAndSchemeSpecificProxies) {
  FakeOllama server;
  testing::LoopbackProxy proxy(server.port());
  // NO_PROXY sends matching hosts directly.
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "example.org,127.0.0.1", 1);
  EXPECT_TRUE(exchange(server.base_url()));
  EXPECT_EQ(proxy.connection_count(), 0u);
  EXPECT_EQ(server.requests().at(0).target, "/api/chat");
  SetUp();
  setenv("no_proxy", "*", 1);
  setenv("ALL_PROXY", proxy.url().c_str(), 1);
  EXPECT_TRUE(exchange(server.base_url()));
  EXPECT_EQ(proxy.connection_count(), 0u);
  SetUp();

  // An https proxy is not used for http, and an https address tunnels
  // through it (the fake server speaks no TLS, so the handshake fails).
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  EXPECT_TRUE(exchange(server.base_url()));
  EXPECT_EQ(proxy.connection_count(), 0u);
  EXPECT_EQ(failure_of(exchange("https://ollama.invalid:8443")),
            "HTTP Error: error sending request for url (https://ollama.invalid:8443/api/chat)");
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"CONNECT ollama.invalid:8443 HTTP/1.1"});
  // The tunnel request carries none of the request's own headers.
  const std::string head = proxy.request_heads().at(0);
  EXPECT_EQ(head.find("content-type"), std::string::npos) << head;
  EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
}

TEST_P(OllamaClientTest, TlsFailsAgainstAPlainServer) {
  FakeOllama server;
  server.set_handler([](const testing::ReceivedRequest&) { return testing::chat_answer("x"); });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(failure_of(exchange(url)),
            "HTTP Error: error sending request for url (" + url + "/api/chat)");
}

TEST_P(OllamaClientTest, LocalhostByName) {
  FakeOllama server;
  const std::string base = "http://localhost:" + std::to_string(server.port());
  auto result = exchange(base);
  ASSERT_TRUE(result) << failure_of(result);
  EXPECT_EQ(server.requests().at(0).header("host"), "localhost:" + std::to_string(server.port()));
}

TEST_P(OllamaClientTest, EachClientOpensItsOwnConnection) {
  FakeOllama server;
  ASSERT_TRUE(exchange(server.base_url()));
  ASSERT_TRUE(exchange(server.base_url()));
  EXPECT_EQ(server.connection_count(), 2u);
}

// Runs `io` on a thread of its own until it has no more work or the deadline
// passes.
class Runner {
 public:
  explicit Runner(net::io_context& io)
      : done_(std::async(std::launch::async, [&io] { io.run_for(kDeadline); })) {}
  bool finished() { return done_.wait_for(kDeadline) == std::future_status::ready; }

 private:
  std::future<void> done_;
};

TEST_P(OllamaClientTest, AbandoningTheExchangeClosesItsConnection) {
  FakeOllama server;
  Answer held = testing::chat_answer("too late");
  held.hold_until_released = true;
  server.enqueue(held);

  net::io_context io;
  net::steady_timer abandon(io, net::steady_timer::time_point::max());
  std::optional<std::size_t> winner;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto client = OllamaClient::create(server.base_url(), "m");
        auto outcome = co_await (client->send_chat(kMessages) ||
                                 abandon.async_wait(net::as_tuple(net::use_awaitable)));
        winner = outcome.index();
      },
      net::detached);
  Runner runner(io);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.client_close_count(), 0u);
  net::post(io, [&] { abandon.cancel(); });
  EXPECT_TRUE(server.wait_for_client_closes(1));
  ASSERT_TRUE(runner.finished());
  EXPECT_EQ(winner, 1u);
  server.release();
}

// When curl's multi handle fails as a whole, every exchange on it ends with
// the failure text of a request that could not be completed (none waits for
// ever) and closes its connection; the next exchange gets a handle of its
// own.
TEST_P(OllamaClientTest, AFailedMultiHandleEndsEveryExchangeOnIt) {
  if (!GetParam()) {
    GTEST_SKIP() << "only curl's exchanges share a multi handle";
  }
  constexpr std::size_t kTurns = 3;
  FakeOllama server;
  server.set_handler([](const testing::ReceivedRequest&) {
    Answer answer = testing::chat_answer("late");
    answer.hold_until_released = true;
    return answer;
  });
  net::io_context io;
  std::vector<std::optional<Result<ChatAnswer>>> outcomes(kTurns);
  for (std::size_t i = 0; i < kTurns; ++i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          auto client = OllamaClient::create(server.base_url(), "m");
          outcomes[i] = co_await client->send_chat(kMessages);
        },
        net::detached);
  }
  Runner runner(io);
  ASSERT_TRUE(server.wait_for_requests(kTurns));
  // The answers, once released, find every action of the handle failing.
  detail::fail_multi_actions(true);
  server.release();
  const bool finished = runner.finished();
  detail::fail_multi_actions(false);
  ASSERT_TRUE(finished);
  for (std::size_t i = 0; i < kTurns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].has_value());
    EXPECT_EQ(failure_of(*outcomes[i]),
              "HTTP Error: error sending request for url (" + server.base_url() + "/api/chat)");
  }
  EXPECT_TRUE(server.wait_for_client_closes(kTurns));
  auto again = exchange(server.base_url());
  ASSERT_TRUE(again) << failure_of(again);
  EXPECT_EQ(again->reply_text(), "late");
}

TEST_P(OllamaClientTest, DestroyingTheRuntimeMidExchangeClosesTheConnection) {
  FakeOllama server;
  Answer held = testing::chat_answer("too late");
  held.hold_until_released = true;
  server.set_handler([&](const testing::ReceivedRequest&) { return held; });
  {
    auto io = std::make_unique<net::io_context>();
    bool finished = false;
    for (int i = 0; i < 3; ++i) {
      net::co_spawn(
          *io,
          [&]() -> net::awaitable<void> {
            auto client = OllamaClient::create(server.base_url(), "m");
            co_await client->send_chat(kMessages);
            finished = true;
          },
          net::detached);
    }
    std::thread thread([&] { io->run_for(kDeadline); });
    ASSERT_TRUE(server.wait_for_requests(3));
    io->stop();
    thread.join();
    io.reset();
    EXPECT_FALSE(finished);
  }
  EXPECT_TRUE(server.wait_for_client_closes(3));
}

TEST_P(OllamaClientTest, TwoHundredExchangesAtOnceOnTwoThreads) {
  constexpr std::size_t kTurns = 200;
  FakeOllama server;
  // Each answer waits until every request has arrived, so all of them must
  // be in flight together; it echoes the user's text.
  server.set_handler([](const testing::ReceivedRequest& request) {
    auto body = nlohmann::json::parse(request.body);
    Answer answer = testing::chat_answer(body["messages"][1]["content"].get<std::string>());
    answer.hold_until_requests = kTurns;
    return answer;
  });

  net::io_context io(2);
  std::vector<std::optional<Result<ChatAnswer>>> outcomes(kTurns);
  for (std::size_t i = 0; i < kTurns; ++i) {
    net::co_spawn(
        io,
        [&, i]() -> net::awaitable<void> {
          auto client = OllamaClient::create(server.base_url(), "m");
          std::vector<ChatMessage> messages = kMessages;
          messages[1].content = "turn " + std::to_string(i);
          outcomes[i] = co_await client->send_chat(std::move(messages));
        },
        net::detached);
  }
  auto first = std::async(std::launch::async, [&] { io.run_for(kDeadline); });
  io.run_for(kDeadline);
  first.wait();
  for (std::size_t i = 0; i < kTurns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i].has_value());
    ASSERT_TRUE(*outcomes[i]) << failure_of(*outcomes[i]);
    EXPECT_EQ((*outcomes[i])->reply_text(), "turn " + std::to_string(i));
  }
  EXPECT_EQ(server.connection_count(), kTurns);
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_P(OllamaClientTest, AnExchangeInFlightHoldsOneDescriptor) {
  constexpr std::size_t kTurns = 40;
  // Room for the runtime's and curl's own descriptors, whatever the number of
  // exchanges.
  constexpr std::size_t kSlack = 8;
  FakeOllama server;
  server.set_handler([](const testing::ReceivedRequest&) {
    Answer answer = testing::chat_answer("Hello");
    answer.hold_until_released = true;
    return answer;
  });
  const std::size_t before = open_descriptors();

  net::io_context io;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kTurns; ++i) {
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          auto client = OllamaClient::create(server.base_url(), "m");
          auto answer = co_await client->send_chat(kMessages);
          if (answer && answer->reply_text() == "Hello") {
            ++answered;
          }
        },
        net::detached);
  }
  auto running = std::async(std::launch::async, [&] { io.run_for(kDeadline); });
  ASSERT_TRUE(server.wait_for_requests(kTurns));
  // The client's connection and the server's end of it.
  EXPECT_LE(open_descriptors(), before + 2 * kTurns + kSlack);
  server.release();
  running.wait();
  EXPECT_EQ(answered, kTurns);
}

INSTANTIATE_TEST_SUITE_P(Paths, OllamaClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "curl" : "direct";
                         });

}  // namespace
}  // namespace corvexis::llm
