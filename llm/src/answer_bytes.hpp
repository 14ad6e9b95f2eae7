#pragma once

// Where both exchanges keep the body of an answer. Nothing bounds an answer
// but the memory at hand; when that runs out, the exchange fails as an answer
// that cannot be read, never with an exception.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvexis::llm::detail {

// Appends `bytes` to `body`; false when there is no memory for them.
bool hold_answer_bytes(std::string& body, std::string_view bytes);

// For tests: lets memory run out once a body would pass `bytes`; no bound
// but memory again with SIZE_MAX (the default).
void limit_answer_memory(std::size_t bytes);

}  // namespace corvexis::llm::detail
