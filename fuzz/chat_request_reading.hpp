#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "corvexis/server/chat_request.hpp"

namespace corvexis::fuzz {

using Answer = tl::expected<server::ChatRequest, server::Rejection>;

// Runs read_chat_request to its end with a body source that asks `next` for
// each chunk. Kept apart from the fuzz target's own file, which is built with
// coverage instrumentation: clang 14 cannot compile co_spawn with it, nor with
// UndefinedBehaviorSanitizer (see chat_request_fuzzer.cmake).
Answer read_to_answer(std::optional<std::string_view> content_type,
                      std::function<server::BodyChunk()> next);

}  // namespace corvexis::fuzz
