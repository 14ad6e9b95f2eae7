// Reads arbitrary bytes as a chat request, head and body, through
// read_chat_request to its answer. The input is a control byte, the
// content-type value up to the first line feed (no line feed: no content-type
// header) and the body. The control byte chooses how the body is cut into
// chunks, whether the transport fails after the last one, and whether the body
// is padded with spaces to the size limit or one byte past it.
//
// Checks: the answer is the one that reading the whole body at once gives
// (415 without reading a byte for a refused media type, 413 past the limit, 400
// for a transport failure); a rejection has one of the known statuses and a
// UTF-8 text without a line break at its end; an accepted message is UTF-8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat_request_reading.hpp"
#include "corvexis/server/chat_request.hpp"
#include "corvexis/support/text.hpp"

namespace {

using corvexis::fuzz::Answer;
using corvexis::server::BodyChunk;
using corvexis::server::ChatRequest;
using corvexis::server::kMaxBodyBytes;
using corvexis::server::Rejection;

constexpr std::string_view kTransportError = "error reading a body from connection";

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What must hold for an accepted content type: printable ASCII or tabs, and
// "application/" then a subtype whose part after its last plus sign is json.
bool may_be_json(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return false;
    }
  }
  const std::size_t start = std::min(value.find_first_not_of(" \t"), value.size());
  std::string folded;
  for (const char c : value.substr(start)) {
    folded += lower(c);
  }
  if (!folded.starts_with("application/")) {
    return false;
  }
  std::string_view subtype = std::string_view(folded).substr(12);
  std::size_t end = 0;
  while (end < subtype.size() && is_token_char(subtype[end])) {
    ++end;
  }
  subtype = subtype.substr(0, end);
  const std::size_t plus = subtype.rfind('+');
  return (plus == std::string_view::npos ? subtype : subtype.substr(plus + 1)) == "json";
}

// Plain forms that must be accepted: application/json or application/X+json.
bool surely_json(std::string_view value) {
  std::string folded;
  for (const char c : value) {
    folded += lower(c);
  }
  if (!folded.starts_with("application/") || !folded.ends_with("json")) {
    return false;
  }
  const std::string_view subtype = std::string_view(folded).substr(12);
  for (const char c : subtype) {
    if (!is_token_char(c)) {
      return false;
    }
  }
  return subtype == "json" || subtype.ends_with("+json");
}

void check_rejection_text(const Rejection& rejection) {
  check(rejection.status == 400 || rejection.status == 413 || rejection.status == 415 ||
        rejection.status == 422);
  check(corvexis::text::is_valid_utf8(rejection.text));
  check(!rejection.text.empty() && !rejection.text.ends_with('\n') &&
        !rejection.text.ends_with('\r'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t control = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string_view> content_type;
  if (const std::size_t line_feed = rest.find('\n'); line_feed != std::string_view::npos) {
    content_type = rest.substr(0, line_feed);
    rest.remove_prefix(line_feed + 1);
  }
  std::string body(rest);
  if ((control & 0xF0) == 0xF0 && body.size() <= kMaxBodyBytes) {
    body.append(kMaxBodyBytes - body.size(), ' ');
  } else if ((control & 0xF0) == 0xE0 && body.size() <= kMaxBodyBytes) {
    body.append(kMaxBodyBytes + 1 - body.size(), ' ');
  }
  const bool transport_fails = (control & 0x08) != 0;
  constexpr std::size_t kLargest[] = {1, 2, 3, 7, 16, 64, 512, 4096};
  const std::size_t largest = kLargest[control & 0x07];

  // The body in chunks of pseudo-random sizes from 1 to `largest`, then the end
  // or the transport's failure; nothing is asked after that.
  std::size_t given = 0;
  std::size_t calls = 0;
  bool finished = false;
  std::uint32_t state = 0x9E3779B9u ^ control;
  const auto next = [&]() -> BodyChunk {
    check(!finished);
    ++calls;
    if (given == body.size()) {
      finished = true;
      if (transport_fails) {
        return tl::unexpected(std::string(kTransportError));
      }
      return std::string_view();
    }
    state = state * 1664525u + 1013904223u;
    std::size_t length = 1 + (state >> 8) % largest;
    if (body.size() > 65536) {
      length = body.size();  // a padded body goes out in one piece
    }
    length = std::min(length, body.size() - given);
    const std::string_view chunk = std::string_view(body).substr(given, length);
    given += length;
    return chunk;
  };
  const std::optional<Answer> answer = corvexis::fuzz::read_to_answer(content_type, next);

  if (!answer->has_value()) {
    check_rejection_text(answer->error());
  } else {
    check(corvexis::text::is_valid_utf8((*answer)->message));
  }

  const bool json_type = content_type && corvexis::server::is_json_media_type(*content_type);
  if (content_type && json_type) {
    check(may_be_json(*content_type));
  }
  if (content_type && surely_json(*content_type)) {
    check(json_type);
  }
  if (!json_type) {
    check(!answer->has_value() && (*answer).error().status == 415);
    check((*answer).error().text == "Expected request with `Content-Type: application/json`");
    check(calls == 0);
    return 0;
  }
  if (body.size() > kMaxBodyBytes) {
    check(!answer->has_value() && (*answer).error().status == 413);
    check((*answer).error().text == "Failed to buffer the request body: length limit exceeded");
    return 0;
  }
  check(finished);
  if (transport_fails) {
    check(!answer->has_value() && (*answer).error().status == 400);
    check((*answer).error().text ==
          "Failed to buffer the request body: " + std::string(kTransportError));
    return 0;
  }
  // The reference: the same body read at once.
  const Answer whole = corvexis::server::parse_chat_request(body);
  check(answer->has_value() == whole.has_value());
  if (whole) {
    check((*answer)->message == whole->message);
  } else {
    check((*answer).error().status == whole.error().status);
    check((*answer).error().text == whole.error().text);
  }
  return 0;
}
