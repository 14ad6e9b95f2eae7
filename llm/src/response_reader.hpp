#pragma once

// Reads one HTTP/1.1 answer from the bytes of a connection as they arrive:
// interim (1xx) heads are skipped, the final head gives the status, its
// phrase and its location, and the body ends by its length, by the last
// chunk, or when the server closes. It does no I/O, so it is tested and
// fuzzed without sockets. It is as lenient as curl is with servers: bare LF
// line ends, blanks around values, chunk extensions and trailers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvexis::llm::detail {

// The value of a Location field as curl copies it from `line` (the field's
// whole line): blanks skipped, up to a CR (or a NUL), blanks trimmed.
std::string location_value(std::string_view line);

// The codings that a Transfer-Encoding field's value names, as curl reads
// them: whether chunked is among them, how many others there are, and
// whether one of those is more than identity (curl would decode or reject
// the body by it; neither exchange takes such a body).
struct TransferCodings {
  bool chunked = false;
  int named = 0;
  bool foreign = false;
};
TransferCodings transfer_codings(std::string_view value);

class ResponseReader {
 public:
  ResponseReader() = default;
  // curl keeps, from one answer of a transfer to the next after a redirect,
  // whether a field was taken: a line that begins with a blank may then
  // continue one even before the new answer's first field.
  explicit ResponseReader(bool field_seen) : field_seen_(field_seen) {}
  bool field_seen() const { return field_seen_; }

  enum class Stage {
    kHead,  // before the end of the final head
    kBody,  // the final head is read; its body is coming
    kDone,  // the body is complete
    kFailedBeforeHead,
    kFailedInBody,
  };

  // Takes the next bytes and returns how many it used. It stops right after
  // the final head (the caller looks at the status before it reads on) and
  // once the answer is complete or broken; otherwise it uses everything.
  std::size_t read(std::string_view bytes);

  // The server closed the connection.
  void read_end();

  Stage stage() const { return stage_; }
  // Whether the final head has been read (its body may have broken since).
  bool head_complete() const {
    return stage_ == Stage::kBody || stage_ == Stage::kDone || stage_ == Stage::kFailedInBody;
  }
  int status() const { return status_; }
  // The phrase of the final status line as sent; none when the line ends
  // after the code.
  const std::optional<std::string>& reason() const { return reason_; }
  // The first location of a 3xx answer that is not blank; "" when none.
  const std::string& location() const { return location_; }
  // Whether any status line so far was HTTP/1.0 (curl then makes its next
  // requests in HTTP/1.0).
  bool saw_http10() const { return saw_http10_; }
  // Whether the connection ended before the head did.
  bool closed_in_head() const { return closed_in_head_; }
  // Whether a transfer coding other than chunked and identity was named.
  bool foreign_coding() const { return foreign_coding_; }
  // Whether the final head announced chunks or a length.
  bool chunked() const { return chunked_; }
  bool has_length() const { return length_.has_value(); }
  // Whether the connection is to close after this answer, as curl reads the
  // heads so far: an HTTP/1.0 status line, then "connection" fields that
  // contain "keep-alive" (HTTP/1.0 only) or "close", the last one deciding.
  bool closes() const { return closes_; }
  // The rest of the body is read for its framing only, not kept.
  void skip_body() { keeping_ = false; }
  std::string take_body() { return std::move(body_); }

 private:
  enum class Chunk {
    kSize,
    kExtension,
    kData,
    kDataEnd,
    kTrailer,         // in a trailer line, or where one may begin
    kTrailerLineEnd,  // after the CR that ended a trailer line
    kTrailersEnd,     // after a trailer line: another, or the blank line
    kLastLineFeed,    // the blank line's LF
  };

  std::size_t read_some(std::string_view bytes);
  std::size_t read_head(std::string_view bytes);
  bool status_line(std::string_view line);
  bool field_line(std::string_view line);
  bool header_line(std::string_view line);
  void end_head();
  std::size_t read_chunked(std::string_view bytes);
  void fail();
  bool keep(std::string_view bytes);

  Stage stage_ = Stage::kHead;
  bool first_line_ = true;  // the next head line is a status line
  std::string line_;        // the part of a head line read so far
  std::size_t head_bytes_ = 0;
  int status_ = 0;
  std::optional<std::string> reason_;
  std::string location_;
  int version_ = 0;      // of the current head: 10, 11 or 20
  bool closes_ = false;  // for the whole connection, not per head
  bool saw_http10_ = false;
  bool foreign_coding_ = false;
  int codings_named_ = 0;       // over every head read, as curl stacks them
  bool ignore_length_ = false;  // a transfer coding came without chunks
  bool keeping_ = true;
  bool closed_in_head_ = false;
  bool discarding_ = false;  // the rest of the head is dropped unread
  bool chunked_ = false;
  bool no_body_ = false;
  std::optional<std::uint64_t> length_;  // the content length, when given
  std::uint64_t left_ = 0;               // body bytes still expected (length or chunk)
  Chunk chunk_ = Chunk::kSize;
  int size_digits_ = 0;
  std::string trailer_line_;  // the trailer line read so far
  bool field_seen_ = false;   // a field was taken (one may be continued)
  std::string body_;
};

}  // namespace corvexis::llm::detail
