// The web chat page in headless Chromium: the program with its API on one
// loopback port, a fake Ollama server behind it, the page served from another
// port (and opened from a file), driven by tests/web/chat_page.cjs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "program.hpp"

namespace corvexis::e2e {
namespace {

// The user's message of a chat request to the fake, empty when unreadable.
std::string user_message(const testing::ReceivedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || body["messages"].size() != 2) {
    return {};
  }
  return body["messages"][1].value("content", "");
}

// A reply with every kind of block and span of the page's Markdown subset,
// and a link that must not become one.
constexpr std::string_view kMarkdownReply = R"(## Port scanning

Three tools, **fastest last**:

1. `nmap` for *service* detection
2. masscan
3. RustScan

```sh
nmap -sV -p 1-1000 10.0.0.5
echo "<done>"
```

| Tool | Speed |
|---|---:|
| nmap | medium |
| masscan | fast |

See [the manual](https://example.com/manual) and [this](javascript:window.injected=4).)";

// The fake model answers by what the message asks for.
testing::Answer model_answer(const testing::ReceivedRequest& request) {
  const std::string message = user_message(request);
  if (message.find("markup") != std::string::npos) {
    return testing::chat_answer(
        R"(<b id="injected">bold</b> <img src="x" onerror="window.injected = 1"> )"
        R"([click](javascript:window.injected=2) <a href="javascript:window.injected=3">a</a>)");
  }
  if (message.find("Markdown") != std::string::npos) {
    return testing::chat_answer(kMarkdownReply);
  }
  if (message.find("fail") != std::string::npos) {
    return testing::status_answer(500, "Internal Server Error");
  }
  if (message.find("Take your time") != std::string::npos) {
    testing::Answer answer = testing::chat_answer(
        "Three port scanners:\n1. nmap\n2. masscan\n3. RustScan");
    // Held while the page shows the waiting state, until the script says so.
    answer.hold_until_released = true;
    return answer;
  }
  return testing::chat_answer(
      "An open port is a TCP or UDP port on which a program accepts connections or datagrams. "
      "Scanners find them by sending probes and reading the answers.");
}

// Over TLS the browser talks to the API's https address itself, trusting the
// test's certificate authority only.
class WebChatPage : public ::testing::TestWithParam<Transport> {};

TEST_P(WebChatPage, WorksInHeadlessChromium) {
  testing::FakeOllama ollama;
  ollama.set_handler(model_answer);
  ApiProgram program(ollama.base_url(), GetParam());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  // A second program whose API asks for a bearer token.
  const std::string token = "web-s3cret-Token";
  ApiProgram guarded(ollama.base_url(), true, std::nullopt, token);
  ASSERT_TRUE(guarded.wait_listening()) << guarded.process().err();
  const testing::RefusingPort nobody;

  // The API that asks for a token is the clear-text one in both runs.
  std::vector<std::string> args = {CORVEXIS_WEB_SCRIPT,
                                   "--page",
                                   CORVEXIS_WEB_PAGE,
                                   "--unreachable",
                                   nobody.url(),
                                   "--token-api",
                                   "http://127.0.0.1:" + std::to_string(guarded.port()),
                                   "--token",
                                   token};
  // The screenshots of the documentation are those of the clear-text run.
  const testing::TempDir shots;
  if (GetParam() == Transport::kTls) {
    const std::string ca = program.ca_file();
    args.insert(args.end(), {"--api", "https://127.0.0.1:" + std::to_string(program.api_port()),
                             "--ca", ca, "--screenshot", shots.path() + "/web-chat.png",
                             "--screenshot-zoomed", shots.path() + "/web-chat-200.png"});
  } else {
    args.insert(args.end(),
                {"--api", "http://127.0.0.1:" + std::to_string(program.port()), "--screenshot",
                 CORVEXIS_WEB_SCREENSHOT, "--screenshot-zoomed", CORVEXIS_WEB_SCREENSHOT_ZOOMED});
  }

  testing::Process script({.program = CORVEXIS_NODE,
                           .args = args,
                           .env = {"NODE_PATH=" CORVEXIS_WEB_NODE_MODULES},
                           // The browser talks to loopback only, never through a proxy.
                           .unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                     "all_proxy", "ALL_PROXY"}});
  // The slow turn's answer goes out once the page has been checked while it
  // waits.
  const bool held = script.wait_for_output("holding the slow reply", std::chrono::seconds(40));
  ollama.release();
  const std::optional<int> status = script.wait(std::chrono::seconds(60));
  std::cout << script.out();
  ASSERT_TRUE(held) << script.out() << script.err();
  EXPECT_EQ(status, 0) << script.out() << script.err();
  EXPECT_NE(script.out().find("all checks passed"), std::string::npos)
      << script.out() << script.err();
  // The script passes the token around but prints it nowhere.
  EXPECT_EQ(script.out().find(token), std::string::npos);
  EXPECT_EQ(script.err().find(token), std::string::npos);

  // The page's messages reached the model byte for byte.
  std::vector<std::string> messages;
  for (const auto& request : ollama.requests()) {
    messages.push_back(user_message(request));
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "What is an open port?"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Show me some markup."), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Show me some Markdown."), messages.end());
}

INSTANTIATE_TEST_SUITE_P(Transports, WebChatPage,
                         ::testing::Values(Transport::kClearText, Transport::kTls), transport_name);

}  // namespace
}  // namespace corvexis::e2e
