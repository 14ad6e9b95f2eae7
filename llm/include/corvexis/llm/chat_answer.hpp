#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvexis/support/error.hpp"

namespace corvexis::llm {

// The answer of the chat endpoint, as far as this system reads it.
struct ChatAnswer {
  std::optional<std::string> content;          // top-level "content"
  std::optional<std::string> response;         // top-level "response"
  std::optional<std::string> message_content;  // "message"."content"

  // The first text present of: "content", "response", "message"."content".
  std::optional<std::string> reply_text() const;
  // The same text, moved out of the answer.
  std::optional<std::string> take_reply_text() &&;
};

// Reads a response body; any fault (syntax, shape, a duplicated member, a
// malformed tool call) makes it unreadable. The error's message is the
// reader's diagnostic, for tests; callers report their own text.
Result<ChatAnswer> parse_chat_answer(std::string_view body);

}  // namespace corvexis::llm
