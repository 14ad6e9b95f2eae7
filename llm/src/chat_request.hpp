#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvexis/llm/ollama_client.hpp"

namespace corvexis::llm {

// The body of a non-streaming chat request: compact JSON with the members
// "model", "messages" (each with "role" then "content"), "stream": false,
// "options" with "top_p" and "top_k" set to null, and "format": null, in
// that order.
std::string write_chat_request(std::string_view model, const std::vector<ChatMessage>& messages);

}  // namespace corvexis::llm
