#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace corvexis::server {

inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// The body of POST /chat.
struct ChatRequest {
  std::string message;
};

// A refused request: its status and its plain-text body.
struct Rejection {
  unsigned status;
  std::string text;
};

// Body bytes as the transport delivers them, transfer coding removed. Each call
// yields the next chunk (valid until the next call), an empty chunk once the
// body is complete, or the transport's error text.
using BodyChunk = tl::expected<std::string_view, std::string>;
using BodySource = std::function<boost::asio::awaitable<BodyChunk>()>;

// True when the value is an application/json media type (or a +json suffix).
bool is_json_media_type(std::string_view content_type);

// The JSON rules alone, over a complete body: the request, or 400 or 422 with
// the reader's diagnostic.
tl::expected<ChatRequest, Rejection> parse_chat_request(std::string_view body);

// The content-type test, then the body (at most kMaxBodyBytes), then the JSON.
// No body byte is read when the content type is refused. A `length` that the
// request states (within the limit) is room made for the body at once, so
// that it costs its own size.
boost::asio::awaitable<tl::expected<ChatRequest, Rejection>> read_chat_request(
    std::optional<std::string_view> content_type, BodySource body,
    std::optional<std::uint64_t> length = std::nullopt);

}  // namespace corvexis::server
