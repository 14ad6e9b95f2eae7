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
class HelloAgent {
 public:
  static constexpr std::string_view kDescription = "Helpful assistant";

  explicit HelloAgent(llm::OllamaClient& client) : client_(client) {}

  // The reply text, empty when the answer carries none.
  net::awaitable<Result<std::string>> run(std::string prompt) {
    std::vector<llm::ChatMessage> messages;
    messages.push_back({llm::Role::system, std::string(kDescription)});
    messages.push_back({llm::Role::user, std::move(prompt)});
    auto answer = co_await client_.send_chat(std::move(messages));
    if (!answer) {
      co_return fail("Agent execution failed: LLM error: " + answer.error().message);
    }
    co_return answer->reply_text().value_or(std::string());
  }

 private:
  llm::OllamaClient& client_;
};

}  // namespace

net::awaitable<Result<std::string>> handle_input(std::string input) {
  // Only the Ollama address and model are read, as the store holds them.
  config::Config settings = config::get_config();
  auto client = llm::OllamaClient::create(std::move(settings.llm.ollama.url),
                                          std::move(settings.llm.ollama.model));
  if (!client) {
    co_return tl::unexpected(std::move(client.error()));
  }
  HelloAgent agent(*client);
  co_return co_await agent.run(std::move(input));
}

}  // namespace corvexis::cognition
