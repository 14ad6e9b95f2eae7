/*
 * Turns the body of a chat request into a ChatRequest, or into a Rejection that carries an HTTP
 * status and a plain-text reason. The coroutine checks the media type before it pulls a single
 * chunk, gathers the chunks under a size limit, and hands the full buffer to the parser. The
 * parser reads the JSON against a static member table.
 */
#include "corvexis/server/chat_request.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "corvexis/json/reader.hpp"

namespace corvexis::server {
namespace {

constexpr std::array kChatRequestMembers{
    json::Member<ChatRequest>{.key = "message",
                              .kind = json::Kind::kString,
                              .required = true,
                              .slot = &json::text_slot<&ChatRequest::message>},
};

constexpr json::Shape<ChatRequest> kChatRequestShape{
    .expected = "struct ChatRequest", .members = kChatRequestMembers, .sequence_form = true};

constexpr std::string_view kUnsupportedMediaType =
    "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix =
    "Failed to deserialize the JSON body into the target type: ";

tl::unexpected<Rejection> reject(unsigned status, std::string text) {
  return tl::unexpected(Rejection{status, std::move(text)});
}

}  // namespace

tl::expected<ChatRequest, Rejection> parse_chat_request(std::string_view body) {
  ChatRequest request;
  auto read = json::read(body, kChatRequestShape, request);
  if (!read) {
    // Text that is not JSON gives 400; any other fault, where the JSON does not fit the shape,
    // gives 422.
    const bool syntax = read.error().kind == json::FaultKind::kSyntax;
    std::string text(syntax ? kSyntaxPrefix : kShapePrefix);
    text += read.error().text();
    return reject(syntax ? 400 : 422, std::move(text));
  }
  return request;
}

boost::asio::awaitable<tl::expected<ChatRequest, Rejection>> read_chat_request(
    std::optional<std::string_view> content_type, BodySource body,
    std::optional<std::uint64_t> length) {
  if (!content_type || !is_json_media_type(*content_type)) {
    co_return reject(415, std::string(kUnsupportedMediaType));
  }
  // The whole body, never more than the limit.
  std::string buffer;
  // The declared length only sizes the buffer. One over the limit is not refused here: the loop
  // counts the bytes that really arrive.
  if (length && *length <= kMaxBodyBytes) {
    buffer.reserve(static_cast<std::size_t>(*length));
  }
  for (;;) {
    BodyChunk chunk = co_await body();
    if (!chunk) {
      co_return reject(400, std::string(kBufferFailure) + chunk.error());
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) {
      break;
    }
    // The buffer never exceeds the limit, so this subtraction cannot wrap, as adding the sizes
    // could. A chunk that exactly fills the limit passes.
    if (chunk->size() > kMaxBodyBytes - buffer.size()) {
      co_return reject(413, std::string(kBufferFailure) + "length limit exceeded");
    }
    if (buffer.size() + chunk->size() > buffer.capacity()) {
      // Grown as a string would grow, but never past the limit: a body
      // costs about its own size, not up to twice the limit.
      buffer.reserve(
          std::min(std::max(2 * buffer.capacity(), buffer.size() + chunk->size()), kMaxBodyBytes));
    }
    // Copied before the next call: the HTTP/1 source reuses the storage behind its chunk.
    buffer.append(*chunk);
  }
  co_return parse_chat_request(buffer);
}

}  // namespace corvexis::server
