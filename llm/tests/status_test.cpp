/*
 * Checks the text that describe_status builds from a status code and the phrase a server sent, if
 * any. Each row is one call whose whole result is compared.
 */
#include "status.hpp"

#include <gtest/gtest.h>

namespace corvexis::llm {
namespace {

struct Case {
  int status;
  // Absent and empty are separate inputs with one expected outcome: 404 with either gives "404 Not
  // Found".
  std::optional<std::string_view> sent;
  std::string_view want;
};

TEST(DescribeStatus, ServerPhraseElseStandardElseUnknown) {
  // In the last row, dropping just the bad byte would leave two spaces between the words. The
  // single space wanted shows that the whole phrase gives way to the standard one.
  const Case cases[] = {
      {404, "Not Found", "404 Not Found"},
      {404, "Nope", "404 Nope"},
      {404, "", "404 Not Found"},
      {404, std::nullopt, "404 Not Found"},
      {500, std::nullopt, "500 Internal Server Error"},
      {413, std::nullopt, "413 Content Too Large"},
      {422, std::nullopt, "422 Unprocessable Content"},
      {499, std::nullopt, "499 <unknown status code>"},
      // Only RFC 9110's phrases count as standard ones.
      {431, std::nullopt, "431 <unknown status code>"},
      {429, std::nullopt, "429 <unknown status code>"},
      {499, "", "499 <unknown status code>"},
      {499, "Client Closed", "499 Client Closed"},
      {599, std::nullopt, "599 <unknown status code>"},
      {418, "I'm a teapot", "418 I'm a teapot"},
      {503, "Service  Unavailable ", "503 Service  Unavailable "},
      // Bytes that are not UTF-8 would spoil the reply text.
      {502, "Bad \xff Gateway", "502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe_status(c.status, c.sent), c.want);
  }
}

}  // namespace
}  // namespace corvexis::llm
