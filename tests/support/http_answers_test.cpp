/*
 * Checks the helpers that turn raw HTTP answer text into status, headers and body. One parses a
 * single head; the other walks a stream of answers back to back, asking a callback by index
 * whether each one answers a HEAD request. Whatever it cannot take as a full head must come back
 * untouched as the rest.
 */
#include "corvexis/testing/http_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvexis::testing {
namespace {

bool never_head(std::size_t) { return false; }

TEST(HttpAnswers, ReadsAHead) {
  // The head is passed without its closing blank line. Blanks before a value are dropped, and
  // names keep their case, so the lookup of x-name finds nothing.
  const HttpAnswer answer =
      parse_answer_head("HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\nX-Name:   value");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer.status, 404u);
  const std::vector<std::pair<std::string, std::string>> want = {{"content-length", "3"},
                                                                 {"X-Name", "value"}};
  EXPECT_EQ(answer.headers, want);
  EXPECT_EQ(answer.header("X-Name"), "value");
  EXPECT_EQ(answer.header("x-name"), std::nullopt);
  EXPECT_TRUE(parse_answer_head("HTTP/2 204 ").headers.empty());
  EXPECT_EQ(parse_answer_head("HTTP/2 204 ").status, 204u);
}

TEST(HttpAnswers, SplitsAnswersByTheirLengths) {
  // The interim 100 answer counts as index 0, which makes the HEAD answer index 2. Its length of 5
  // must not consume bytes of the next answer. The last one announces 9 bytes but has 3, so it is
  // kept and marked as cut.
  const SplitAnswers split = split_answers(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"
      "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"
      "HTTP/1.1 400 Bad Request\r\nconnection: close\r\ncontent-length: 9\r\n\r\ncut",
      [](std::size_t i) { return i == 2; });
  ASSERT_EQ(split.answers.size(), 4u);
  EXPECT_EQ(split.answers[0].status, 100u);
  EXPECT_EQ(split.answers[1].body, "ok");
  EXPECT_EQ(split.answers[2].body, "") << "an answer to HEAD has no body";
  EXPECT_EQ(split.answers[3].header("connection"), "close");
  EXPECT_EQ(split.answers[3].body, "cut");
  EXPECT_TRUE(split.body_cut);
  EXPECT_EQ(split.rest, "");
}

TEST(HttpAnswers, KeepsWhatIsNoAnswer) {
  const SplitAnswers split =
      split_answers("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.0 200 OK\r\n\r\n", never_head);
  ASSERT_EQ(split.answers.size(), 1u);
  EXPECT_EQ(split.rest, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_FALSE(split.body_cut);
  // Without the blank line the head is incomplete, so all of it stays in the rest.
  EXPECT_EQ(split_answers("HTTP/1.1 200 OK\r\n", never_head).rest, "HTTP/1.1 200 OK\r\n");
}

}  // namespace
}  // namespace corvexis::testing
