#include "handlers.hpp"

#include <utility>

#include "corvexis/cognition/handle_input.hpp"
#include "corvexis/json/writer.hpp"

namespace corvexis::server {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Spare room of a message beyond which it is trimmed before the turn.
constexpr std::size_t kSpareMessageBytes = 64;

}  // namespace

Response ping() {
  return Response{200, {{"content-type", std::string(kJson)}}, R"({"status":"ok"})"};
}

boost::asio::awaitable<Response> chat(Dispatch dispatch, Request request) {
  auto chat_request = co_await read_chat_request(request.content_type, std::move(request.body),
                                                 request.content_length);
  if (!chat_request) {
    co_return finish(dispatch, Response{chat_request.error().status,
                                        {{"content-type", std::string(kPlainText)}},
                                        std::move(chat_request.error().text)});
  }
  // The message is kept for the whole turn: without the reader's spare room
  // (a short message then needs no heap at all).
  std::string& message = chat_request->message;
  if (message.capacity() - message.size() > kSpareMessageBytes) {
    message.shrink_to_fit();
  }
  auto turn = co_await cognition::handle_input(std::move(message));
  const std::string reply = turn ? std::move(*turn) : "Error: " + turn.error().message;
  std::string body = R"({"reply":)";
  json::write_string(body, reply);
  body += '}';
  co_return finish(dispatch,
                   Response{200, {{"content-type", std::string(kJson)}}, std::move(body)});
}

}  // namespace corvexis::server
