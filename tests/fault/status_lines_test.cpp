// The status lines of the built program's HTTP/1.1 answers carry the reason
// phrases that RFC 9110 (and RFC 6585 for 431) give their codes.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "api_harness.hpp"

namespace corvexis::e2e {
namespace {

std::string request(std::string_view method, std::string_view target, std::string_view fields,
                    std::string_view body = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: api\r\n" +
         std::string(fields) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string chat(std::string_view body, std::string_view content_type = "application/json") {
  return request("POST", "/chat", "Content-Type: " + std::string(content_type) + "\r\n", body);
}

std::string many_fields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) {
    fields += "x-field-" + std::to_string(i) + ": 1\r\n";
  }
  return fields;
}

// Sends what the program takes: it may answer and close before a large body is
// all sent.
void send_what_is_taken(const RawConnection& connection, std::string_view bytes) {
  testing::send_all(connection.fd(), bytes);
}

// Run in clear text and over TLS (through the test's relay).
class StatusLines : public ::testing::TestWithParam<Transport> {};

TEST_P(StatusLines, CarryTheRegisteredReasonPhrases) {
  struct Case {
    std::string name, request, want;
  };
  const Case cases[] = {
      {"ping", request("GET", "/ping", ""), "HTTP/1.1 200 OK"},
      {"malformed JSON", chat("{"), "HTTP/1.1 400 Bad Request"},
      {"unknown path", request("GET", "/nowhere", ""), "HTTP/1.1 404 Not Found"},
      {"wrong method", request("POST", "/ping", ""), "HTTP/1.1 405 Method Not Allowed"},
      {"body over the limit", chat(std::string(2'097'153, ' ')), "HTTP/1.1 413 Content Too Large"},
      {"target over the limit", request("GET", "/ping?" + std::string(65'535 - 6, 'q'), ""),
       "HTTP/1.1 414 URI Too Long"},
      {"media type", chat("hi", "text/plain"), "HTTP/1.1 415 Unsupported Media Type"},
      {"no message", chat(R"({"x":1})"), "HTTP/1.1 422 Unprocessable Content"},
      {"more than 100 header fields", request("GET", "/ping", many_fields(100)),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  ApiProgram program(no_ollama_url(), GetParam());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(program.port());
    send_what_is_taken(connection, c.request);
    EXPECT_EQ(connection.read_answer().status_line, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, StatusLines,
                         ::testing::Values(Transport::kClearText, Transport::kTls), transport_name);

}  // namespace
}  // namespace corvexis::e2e
