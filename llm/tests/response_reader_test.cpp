/*
 * Checks how ResponseReader turns the bytes of an HTTP/1.x answer into a stage, a status, a
 * reason, a location and a body. The large table runs through read_all, which builds a new reader
 * for each run, feeds it pieces of one size and snapshots the outcome, so the result must not
 * depend on where the input was cut. The smaller tests call the reader directly, for what a
 * snapshot does not show: how many bytes a call takes, fields carried over from an earlier answer,
 * whether the connection closes, and the limit on a head.
 */
#include "response_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "corvexis/testing/exact_buffer.hpp"

namespace corvexis::llm::detail {
namespace {

using Stage = ResponseReader::Stage;
using namespace std::string_view_literals;

// What one run leaves behind. The texts are strings of its own, so they stay valid after read_all
// returns and its local reader is gone.
struct Read {
  Stage stage;
  int status;
  std::optional<std::string> reason;
  std::string location;
  std::string body;
};

// Feeds `bytes` in pieces of `piece` bytes (each exactly as long, so that a
// sanitizer sees any read past its end), reading on past the final head, then
// the close when `closed`.
Read read_all(std::string_view bytes, std::size_t piece, bool closed) {
  ResponseReader reader;
  // Ends when the bytes run out or the reader has reached a done or failed stage. Bytes after a
  // finished answer are therefore never offered in a further piece.
  while (!bytes.empty() && (reader.stage() == Stage::kHead || reader.stage() == Stage::kBody)) {
    // substr() clamps the count to what is left, so the last piece may be shorter than `piece`.
    const corvexis::testing::ExactBuffer part(bytes.substr(0, piece));
    std::string_view left = part.view();
    // read() may return before the piece is used up, notably right after the final head, so the
    // rest is offered again. With the first row fed whole, one call takes the 38 bytes of the head
    // and the next takes "hello".
    while (!left.empty() && (reader.stage() == Stage::kHead || reader.stage() == Stage::kBody)) {
      // The loop relies on each call either taking at least one byte or moving the reader to a
      // done or failed stage; a call that did neither would repeat forever.
      left.remove_prefix(reader.read(left));
    }
    // Drops the whole piece, even if the reader stopped inside it. Nothing is lost, since the
    // inner loop leaves bytes over only when the stage is final, and then the outer loop ends too.
    bytes.remove_prefix(part.size());
  }
  // For an empty input the loop above never runs, so this is the only event that the reader sees.
  if (closed) {
    reader.read_end();
  }
  // Braces evaluate their items from left to right, so take_body() runs after the other values
  // have been read.
  return {reader.stage(), reader.status(), reader.reason(), reader.location(), reader.take_body()};
}

TEST(ResponseReader, AnswersInAnyPieces) {
  struct Case {
    // Rows with a NUL inside need the sv suffix: a view made from a plain literal would end at the
    // first NUL and cut the case short.
    std::string_view name, bytes;
    bool closed;  // the server closes after the bytes
    Stage stage;
    // 0 where the first line itself is refused, as for a four-digit code. When a later field
    // spoils the head, the status already read stays, so a bad length still reports 200.
    int status;
    // Empty when the phrase is missing or blank, and also in the row with extra blanks before the
    // code, although "OK" stands there.
    std::optional<std::string> reason;
    // Bytes that arrived before a failure or a cut are kept: a length of 9 closed after "hello"
    // fails, yet still yields "hello".
    std::string_view body;
    // Last and defaulted, so that rows may leave it out. They then expect an empty location, which
    // is what checks that a location on a 201 is not reported.
    std::string_view location = "";
  };
  // Chunk sizes are hexadecimal: in the row with extensions, "5" covers "hello" and "A " the ten
  // bytes of ", world!!!", giving 15 in all. The two rows on large sizes sit on either side of
  // 2^63: 7fffffffffffffff is accepted and its data read, while 8000000000000000 fails before its
  // line has even ended. A content-length of 2^63 is not an error, though; it is set aside and the
  // body runs until the close.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Stage::kDone,
       200, "OK", "hello"},
      {"bytes after the length are not read", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello",
       false, Stage::kDone, 200, "OK", "he"},
      {"length cut by the close", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nhello", true,
       Stage::kFailedInBody, 200, "OK", "hello"},
      {"ended by the close", "HTTP/1.0 200 OK\r\n\r\nhello", true, Stage::kDone, 200, "OK",
       "hello"},
      {"close-delimited still open", "HTTP/1.1 200 OK\r\n\r\nhel", false, Stage::kBody, 200, "OK",
       "hel"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "5;name=\"v\"\r\nhello\r\nA \r\n, world!!!\r\n0;last\r\nx-trailer: 1\r\nx-more: 2\r\n\r\n"
       "ignored",
       false, Stage::kDone, 200, "OK", "hello, world!!!"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\ncontent-length: 1\r\ntransfer-encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, Stage::kDone, 200, "OK", "abc"},
      {"chunked with bare line feeds",
       "HTTP/1.1 200 OK\ntransfer-encoding: chunked\n\n2\nab\n0\n\n", false, Stage::kDone, 200,
       "OK", "ab"},
      {"chunked cut by the close", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel",
       true, Stage::kFailedInBody, 200, "OK", "hel"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n", true,
       Stage::kFailedInBody, 200, "OK", "ab"},
      {"chunk size that is no number",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", false, Stage::kFailedInBody,
       200, "OK", ""},
      {"chunk data longer than its size",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
       Stage::kFailedInBody, 200, "OK", "ab"},
      {"chunk size of seventeen digits",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n00000000000000001\r\n", false,
       Stage::kFailedInBody, 200, "OK", ""},
      {"100 Continue before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nok", false,
       Stage::kDone, 201, "Created", "ok"},
      {"several interim answers",
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </x>\r\n\r\n"
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
       false, Stage::kDone, 200, "OK", ""},
      {"a phrase of its own", "HTTP/1.1 503 Model Loading, Try Later\r\ncontent-length: 0\r\n\r\n",
       false, Stage::kDone, 503, "Model Loading, Try Later", ""},
      {"an empty phrase", "HTTP/1.1 404 \r\ncontent-length: 0\r\n\r\n", false, Stage::kDone, 404,
       std::nullopt, ""},
      {"no phrase", "HTTP/1.1 401\r\ncontent-length: 0\r\n\r\n", false, Stage::kDone, 401,
       std::nullopt, ""},
      {"blanks before the code", "HTTP/1.1   200 OK\r\ncontent-length: 0\r\n\r\n", false,
       Stage::kDone, 200, std::nullopt, ""},
      {"no body for 204", "HTTP/1.1 204 No Content\r\ncontent-length: 9\r\n\r\n", false,
       Stage::kDone, 204, "No Content", ""},
      {"the first location of a redirect",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation:  \r\nlocation: /a b \r\nLocation: /c\r\n"
       "content-length: 0\r\n\r\n",
       false, Stage::kDone, 307, "Temporary Redirect", "", "/a b"},
      {"no location outside 3xx", "HTTP/1.1 201 Created\r\nlocation: /x\r\n\r\n", true,
       Stage::kDone, 201, "Created", ""},
      {"a length with blanks and a sign", "HTTP/1.1 200 OK\r\ncontent-length: \t+3 \r\n\r\nabcdef",
       false, Stage::kDone, 200, "OK", "abc"},
      {"a length that is no number", "HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\nabc", false,
       Stage::kFailedBeforeHead, 200, "OK", ""},
      {"a negative length", "HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\nabc", false,
       Stage::kFailedBeforeHead, 200, "OK", ""},
      {"closed before the head ends", "HTTP/1.1 200 OK\r\ncontent-len", true,
       Stage::kFailedBeforeHead, 200, "OK", ""},
      {"closed before anything", "", true, Stage::kFailedBeforeHead, 0, std::nullopt, ""},
      {"not HTTP at all", "SSH-2.0-OpenSSH\r\n", false, Stage::kFailedBeforeHead, 0, std::nullopt,
       ""},
      {"not HTTP, without a line end", "\x16\x03\x01", false, Stage::kFailedBeforeHead, 0,
       std::nullopt, ""},
      {"a version that is not served", "HTTP/1.2 200 OK\r\n\r\n", false, Stage::kFailedBeforeHead,
       0, std::nullopt, ""},
      {"a four-digit code", "HTTP/1.1 2000 OK\r\n\r\n", false, Stage::kFailedBeforeHead, 0,
       std::nullopt, ""},
      {"a code below 100", "HTTP/1.1 099 OK\r\n\r\n", false, Stage::kFailedBeforeHead, 0,
       std::nullopt, ""},
      {"no code", "HTTP/1.1 OK\r\n\r\n", false, Stage::kFailedBeforeHead, 0, std::nullopt, ""},
      // What curl makes of servers that misbehave.
      {"a switch of protocols never asked for",
       "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
       false, Stage::kFailedBeforeHead, 101, "Switching Protocols", ""},
      {"a chunk size beyond 63 bits",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n8000000000000000", false,
       Stage::kFailedInBody, 200, "OK", ""},
      {"the largest chunk size",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
       "7fffffffffffffff\r\nab",
       false, Stage::kBody, 200, "OK", "ab"},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nfoo\r\ncontent-length: 0\r\n\r\n", false,
       Stage::kFailedBeforeHead, 200, "OK", ""},
      {"a colon only after a CR", "HTTP/1.1 200 OK\r\nfoo\r: x\r\ncontent-length: 0\r\n\r\n", false,
       Stage::kFailedBeforeHead, 200, "OK", ""},
      {"a continued field", "HTTP/1.1 200 OK\r\na: b\r\n  c\r\ncontent-length: 1\r\n\r\nz", false,
       Stage::kDone, 200, "OK", "z"},
      {"a continuation with nothing before it", "HTTP/1.1 200 OK\r\n c\r\n\r\n", false,
       Stage::kFailedBeforeHead, 200, "OK", ""},
      {"a NUL in a field", "HTTP/1.1 200 OK\r\na: \0\r\n\r\n"sv, false, Stage::kFailedBeforeHead,
       200, "OK", ""},
      {"a NUL after the CR that ends the head", "HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\0\nz"sv,
       false, Stage::kDone, 200, "OK", "z"},
      {"a line that begins with a NUL drops the rest of the head",
       "HTTP/1.1 200 OK\r\n\0a: b\r\n\r\nbody"sv, true, Stage::kFailedBeforeHead, 200, "OK", ""},
      {"a protocol name in lower case is taken as 200",
       "http/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", false, Stage::kDone, 200, "Not Found",
       ""},
      {"a first line too short for the protocol's name", "HTTP\r\n\r\n", false,
       Stage::kFailedBeforeHead, 0, std::nullopt, ""},
      {"a length after white space other than blanks",
       "HTTP/1.1 200 OK\r\ncontent-length: \v3\r\n\r\nabc", false, Stage::kFailedBeforeHead, 200,
       "OK", ""},
      {"a length too long to count ends with the close",
       "HTTP/1.1 200 OK\r\ncontent-length: 9223372036854775808\r\n\r\nabc", true, Stage::kDone, 200,
       "OK", "abc"},
      {"no length for an interim answer",
       "HTTP/1.1 100 Continue\r\ncontent-length: x\r\n\r\nHTTP/1.1 200 OK\r\n"
       "content-length: 1\r\n\r\nz",
       false, Stage::kDone, 200, "OK", "z"},
      {"a trailer without a colon",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nbad\r\n\r\n", false,
       Stage::kFailedInBody, 200, "OK", "z"},
      {"a trailer that ends in a lone CR",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx: 1\rz\r\n\r\n", false,
       Stage::kFailedInBody, 200, "OK", ""},
      {"a last line of CR CR LF",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\r\n", false,
       Stage::kFailedInBody, 200, "OK", ""},
      {"the location as curl copies it",
       "HTTP/1.1 302 Found\r\nlocation: \t/a\rb \r\ncontent-length: 0\r\n\r\n", false, Stage::kDone,
       302, "Found", "", "/a"},
  };
  for (const auto& c : cases) {
    // The whole input at once, then single bytes, which split every CR LF pair and chunk size line
    // between calls, then sevens, which cut at mixed places. The list must have one type, hence
    // the explicit std::size_t.
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
      // Names the row and piece size in a failure message; as the checks are EXPECTs, the
      // remaining rows still run.
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read got = read_all(c.bytes, piece, c.closed);
      EXPECT_EQ(got.stage, c.stage);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.reason, c.reason);
      EXPECT_EQ(got.body, c.body);
      EXPECT_EQ(got.location, c.location);
    }
  }
}

TEST(ResponseReader, StopsRightAfterTheFinalHead) {
  const std::string_view head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n";
  const std::string bytes = std::string(head) + "broken body";
  ResponseReader reader;
  // The count spans both heads, 25 bytes of the interim answer and 26 of the final one, so 51 of
  // the 62 bytes are taken and the caller can look at the status before any body is read.
  EXPECT_EQ(reader.read(bytes), head.size());
  EXPECT_EQ(reader.stage(), Stage::kBody);
  EXPECT_EQ(reader.status(), 404);
  // Without a length or chunking the body is open-ended, so all 11 remaining bytes are taken.
  EXPECT_EQ(reader.read(std::string_view(bytes).substr(head.size())), bytes.size() - head.size());
  EXPECT_EQ(reader.take_body(), "broken body");
}

TEST(ResponseReader, AFieldTakenBeforeARedirectMayBeContinuedInTheNextAnswer) {
  // As curl reads the answers of one transfer: a line that begins with a
  // blank before the answer's first field continues one of an answer before.
  const std::string_view answer = "HTTP/1.1 200 OK\r\n x: c\r\ncontent-length: 1\r\n\r\nz";
  // With true, the reader starts as if a field had already been seen, so the line " x: c" counts
  // as a continuation instead of failing the head.
  ResponseReader after_redirect(true);
  const std::size_t head = after_redirect.read(answer);
  // The first call stopped after the head; this one passes the single byte "z" that the length
  // announces.
  after_redirect.read(answer.substr(head));
  EXPECT_EQ(after_redirect.stage(), Stage::kDone);
  EXPECT_EQ(after_redirect.take_body(), "z");
  ResponseReader first;
  // The same bytes fail in a reader that starts without an earlier field, and the refused line
  // does not count as a field seen.
  first.read(answer);
  EXPECT_EQ(first.stage(), Stage::kFailedBeforeHead);
  EXPECT_FALSE(first.field_seen());
  ResponseReader with_field;
  with_field.read("HTTP/1.1 307 T\r\nlocation: /next\r\n\r\n");
  EXPECT_TRUE(with_field.field_seen());
}

// Whether the connection is to close after the answer, as curl reads the
// heads: a redirect is then followed without reading its body.
TEST(ResponseReader, TellsWhetherTheConnectionCloses) {
  struct Case {
    std::string_view name, head;
    bool closes;
  };
  // The version sets the default, closing for 1.0 and staying open for 1.1, and a connection field
  // overrides it. An interim 1.0 answer still counts when the final one is 1.1. A length beyond
  // 2^63 - 1 leaves only the close to end the body, so that connection closes as well.
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1 307 X\r\n\r\n", false},
      {"HTTP/1.0", "HTTP/1.0 307 X\r\n\r\n", true},
      {"HTTP/1.0 kept alive", "HTTP/1.0 307 X\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.1 kept alive", "HTTP/1.1 307 X\r\nconnection: keep-alive\r\n\r\n", false},
      {"closed", "HTTP/1.1 307 X\r\nconnection: Close\r\n\r\n", true},
      {"the word anywhere", "HTTP/1.1 307 X\r\nconnection: keep-closed\r\n\r\n", true},
      {"the last field decides",
       "HTTP/1.0 307 X\r\nconnection: close\r\nconnection: keep-alive\r\n\r\n", false},
      {"an interim HTTP/1.0 answer before", "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.1 307 X\r\n\r\n",
       true},
      {"a length too long to count",
       "HTTP/1.1 307 X\r\ncontent-length: 99999999999999999999\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReader reader;
    // One call is enough even for the row with an interim answer, since read() goes on to the end
    // of the final head.
    reader.read(c.head);
    EXPECT_TRUE(reader.head_complete());
    EXPECT_EQ(reader.closes(), c.closes);
  }
}

TEST(ResponseReader, HeadsHaveALimit) {
  ResponseReader reader;
  // 20 bytes of status line and field name, then 204800 of value, with no line end. The limit must
  // therefore also hold for a line still being gathered, not just for finished ones.
  const std::string line = "HTTP/1.1 200 OK\r\nx: " + std::string(200 * 1024, 'a');
  reader.read(line);
  // read_end() was not called, so the failure comes from the size alone and not from a close.
  EXPECT_EQ(reader.stage(), Stage::kFailedBeforeHead);
}

}  // namespace
}  // namespace corvexis::llm::detail
