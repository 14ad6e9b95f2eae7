#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexis/cognition/handle_input.hpp"
#include "corvexis/config/config.hpp"
#include "corvexis/llm/ollama_client.hpp"

namespace corvexis::cognition {
namespace {

namespace net = boost::asio;

// The system's one agent. It has no tools, no memory and no structured
// output; a run is one exchange whose system message is the description.
// Its steps are plain functions, so that a turn in flight holds only the
// frames of handle_input and of the client.
class HelloAgent {
 public:
  static constexpr std::string_view kDescription = "Helpful assistant";

  // The messages of a run.
  static std::vector<llm::ChatMessage> messages(std::string prompt) {
    std::vector<llm::ChatMessage> run;
    run.reserve(2);
    run.push_back({llm::Role::kSystem, std::string(kDescription)});
    run.push_back({llm::Role::kUser, std::move(prompt)});
    return run;
  }

  // The reply text, empty when the answer carries none.
  static Result<std::string> reply(Result<llm::ChatAnswer> answer) {
    if (!answer) {
      return fail("Agent execution failed: LLM error: " + answer.error().message);
    }
    return std::move(*answer).take_reply_text().value_or(std::string());
  }
};

// The client of a turn. Only the Ollama address and model are read, as the
// store holds them now: from a shared snapshot, so that nothing else of the
// settings is copied, and the snapshot is let go before the turn waits.
Result<llm::OllamaClient> client_for_turn() {
  const std::shared_ptr<const config::Config> settings = config::get_config_snapshot();
  return llm::OllamaClient::create(settings->llm.ollama.url, settings->llm.ollama.model);
}

}  // namespace

net::awaitable<Result<std::string>> handle_input(std::string input) {
  // Nothing in a turn may end the process: a turn that runs out of memory
  // fails as one whose answer could not be held, the one part of a turn
  // that nothing bounds (the exchange reports that itself while it reads).
  try {
    auto client = client_for_turn();
    if (!client) {
      co_return tl::unexpected(std::move(client.error()));
    }
    co_return HelloAgent::reply(co_await client->send_chat(HelloAgent::messages(std::move(input))));
  } catch (const std::bad_alloc&) {
    co_return HelloAgent::reply(fail(std::string(llm::kUnreadableAnswer)));
  }
}

}  // namespace corvexis::cognition
