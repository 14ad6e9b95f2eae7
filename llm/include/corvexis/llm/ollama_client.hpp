#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/llm/chat_answer.hpp"
#include "corvexis/support/error.hpp"

namespace corvexis::llm {

enum class Role { kSystem, kUser };

// The failure of an answer that cannot be read: broken, no JSON of the
// answer's shape, or more than memory can hold.
inline constexpr std::string_view kUnreadableAnswer = "HTTP Error: error decoding response body";

struct ChatMessage {
  Role role;
  std::string content;
};

// The client of an Ollama server's chat endpoint. Each chat turn makes its own;
// it owns its connections, so nothing is shared or reused across clients.
class OllamaClient {
 public:
  // Fails only when the HTTP machinery cannot be set up.
  static Result<OllamaClient> create(std::string base_url, std::string model);

  OllamaClient(OllamaClient&&) noexcept;
  OllamaClient& operator=(OllamaClient&&) noexcept;
  ~OllamaClient();

  // One POST to "{base_url}/api/chat". The failure's message is the whole
  // failure text ("HTTP Error: ...", "Invalid Request: ..."). Abandoning the
  // awaitable (cancellation or destruction) drops the request and closes its
  // connection.
  boost::asio::awaitable<Result<ChatAnswer>> send_chat(std::vector<ChatMessage> messages);

 private:
  struct State;
  explicit OllamaClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvexis::llm
