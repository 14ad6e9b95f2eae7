#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "corvexis/support/error.hpp"

namespace corvexis::cognition {

// One chat turn: a fresh settings copy, a new Ollama client, the system
// message "Helpful assistant" and the user's text, one exchange. Yields the
// reply text (empty when the answer has none) or a failure whose message is
// the whole failure text. Abandoning it drops the outgoing request.
boost::asio::awaitable<Result<std::string>> handle_input(std::string input);

}  // namespace corvexis::cognition
