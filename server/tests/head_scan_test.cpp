/*
 * Feeds raw request bytes to HeadScanner and checks its verdict: complete, more bytes needed, or
 * rejected with status 400, 414 or 431. The builders at the top make heads that hit an exact field
 * count, target length or total size, so that table rows can sit on both sides of a limit. Two
 * table tests give a fresh scanner the whole input in one call. The last test feeds one scanner
 * growing prefixes of the same input and expects the verdict of a single call.
 */
#include "head_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvexis::server {
namespace {

using State = HeadScanner::Verdict::State;

// The request line with its CRLF takes 20 bytes, so insert(20, ...) on the result puts text right
// before the first field. With zero fields the head is still complete.
std::string head_with_fields(std::size_t fields) {
  std::string head = "GET /ping HTTP/1.1\r\n";
  for (std::size_t i = 0; i < fields; ++i) {
    head += "x-field-" + std::to_string(i) + ": v\r\n";
  }
  return head + "\r\n";
}

// The slash counts as one byte of the target, hence the minus one. Zero would wrap around to a
// huge length, so at least 1 must be passed.
std::string head_with_target(std::size_t target_bytes) {
  return "GET /" + std::string(target_bytes - 1, 'a') + " HTTP/1.1\r\n\r\n";
}

// One long field fills the head, which keeps the field count away from its limit. The fixed parts
// take 19 + 4 bytes, so 417,792 gives 417,769 times 'v'; fewer than 23 bytes would wrap around.
std::string head_of_size(std::size_t bytes) {
  const std::string start = "GET / HTTP/1.1\r\nx: ";
  return start + std::string(bytes - start.size() - 4, 'v') + "\r\n\r\n";
}

TEST(HeadScanner, AppliesTheHeadLimits) {
  struct Case {
    std::string name;
    std::string input;
    State state;
    unsigned status;
  };
  // The fold added to 99 fields makes 100, still within the field limit, so the 400 can only come
  // from the fold. Cutting the 417,800-byte head at 417,792 or 417,793 lands inside the field
  // value, before its line ends, so size alone decides.
  const Case cases[] = {
      {"simple", "GET /ping HTTP/1.1\r\nhost: a\r\n\r\n", State::kComplete, 0},
      {"bare line feeds", "GET /ping HTTP/1.1\nhost: a\n\n", State::kComplete, 0},
      {"not yet complete", "GET /ping HTTP/1.1\r\nhost: a\r\n", State::kNeedMore, 0},
      {"100 fields", head_with_fields(100), State::kComplete, 0},
      {"101 fields", head_with_fields(101), State::kRejected, 431},
      {"101 fields, head unfinished", head_with_fields(101).substr(0, 2000), State::kRejected, 431},
      // A continuation line (obs-fold) is refused as soon as it is seen.
      {"a line folded with a space", head_with_fields(99).insert(20, "x: a\r\n b\r\n"),
       State::kRejected, 400},
      {"a line folded with a tab", head_with_fields(3).insert(20, "x: a\r\n\tc\r\n"),
       State::kRejected, 400},
      {"a folded line, head unfinished", "GET / HTTP/1.1\r\nx: a\r\n b\r\n", State::kRejected, 400},
      {"white space before the first field", "GET / HTTP/1.1\r\n host: a\r\n\r\n", State::kRejected,
       400},
      {"white space inside a field is no fold", "GET / HTTP/1.1\r\nx: a b\t\r\n\r\n",
       State::kComplete, 0},
      {"target of 65,534 bytes", head_with_target(65'534), State::kComplete, 0},
      {"target of 65,535 bytes", head_with_target(65'535), State::kRejected, 414},
      {"target without version", "GET /" + std::string(65'534, 'a') + "\r\n\r\n", State::kRejected,
       414},
      {"long target, line unfinished", "GET /" + std::string(70'000, 'a'), State::kRejected, 414},
      {"head of 417,792 bytes", head_of_size(417'792), State::kComplete, 0},
      {"head of 417,793 bytes", head_of_size(417'793), State::kRejected, 431},
      {"unfinished head over the limit", head_of_size(417'800).substr(0, 417'793), State::kRejected,
       431},
      {"unfinished head at the limit", head_of_size(417'800).substr(0, 417'792), State::kNeedMore,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScanner scanner;
    const auto verdict = scanner.scan(c.input);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.status, c.status);
    // These complete inputs hold nothing after the head, so its length must equal the input's.
    if (c.state == State::kComplete) {
      EXPECT_EQ(verdict.head_bytes, c.input.size());
    }
  }
}

TEST(HeadScanner, SkipsEmptyLinesBeforeTheRequestLine) {
  struct Case {
    std::string name;
    std::string input;
    State state;
    unsigned status;
    // Offset of the request line after the skipped empty lines, compared only for complete heads.
    std::size_t head_start;
  };
  const std::string ping = "GET /ping HTTP/1.1\r\nhost: a\r\n\r\n";
  const Case cases[] = {
      {"none", ping, State::kComplete, 0, 0},
      {"CRLF", "\r\n" + ping, State::kComplete, 0, 2},
      {"LF, CRLF, LF", "\n\r\n\n" + ping, State::kComplete, 0, 4},
      {"only empty lines", "\r\n\r\n\n", State::kNeedMore, 0, 0},
      {"a CR whose LF has not come", "\r\n\r", State::kNeedMore, 0, 0},
      {"a lone CR starts the request line", "\rGET / HTTP/1.1\r\n\r\n", State::kComplete, 0, 0},
      // They count towards the head's size.
      {"empty lines up to the limit", std::string(417'792 - ping.size(), '\n') + ping,
       State::kComplete, 0, 417'792 - ping.size()},
      {"empty lines over the limit", std::string(417'793 - ping.size(), '\n') + ping,
       State::kRejected, 431, 0},
      {"nothing but empty lines over the limit", std::string(417'793, '\n'), State::kRejected, 431,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScanner scanner;
    const auto verdict = scanner.scan(c.input);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.status, c.status);
    if (c.state == State::kComplete) {
      EXPECT_EQ(verdict.head_start, c.head_start);
      // The length counts from the start of the input, not from head_start: "\r\n" before the
      // 31-byte ping gives head_start 2 and head_bytes 33.
      EXPECT_EQ(verdict.head_bytes, c.input.size());
    }
  }
}

TEST(HeadScanner, GivesTheSameVerdictWhenBytesArriveOneByOne) {
  // The bytes of "GET /next" follow a finished head; they must not change head_bytes, though only
  // the single call sees them.
  const std::string inputs[] = {head_with_fields(3) + "GET /next", head_with_fields(101),
                                head_with_target(65'535), "\r\n\n\r\n" + head_with_fields(2)};
  for (const std::string& input : inputs) {
    HeadScanner whole;
    const auto want = whole.scan(input);
    HeadScanner scanner;
    HeadScanner::Verdict got;
    for (std::size_t n = 1; n <= input.size(); ++n) {
      // Each call passes everything received so far, not just the new byte.
      got = scanner.scan(std::string_view(input).substr(0, n));
      if (got.state != State::kNeedMore) {
        break;
      }
    }
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.head_start, want.head_start);
    EXPECT_EQ(got.head_bytes, want.head_bytes);
  }
}

}  // namespace
}  // namespace corvexis::server
