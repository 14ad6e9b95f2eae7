// The web chat page in headless Chromium: the program with its API on one
// loopback port, a fake Ollama server behind it, the page served from another
// port (and opened from a file), driven by tests/web/chat_page.cjs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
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

// The fake model answers by what the message asks for.
testing::Answer model_answer(const testing::ReceivedRequest& request) {
  const std::string message = user_message(request);
  if (message.find("markup") != std::string::npos) {
    return testing::chat_answer(
        R"(<b id="injected">bold</b> <img src="x" onerror="window.injected = 1">)");
  }
  if (message.find("fail") != std::string::npos) {
    return testing::status_answer(500, "Internal Server Error");
  }
  if (message.find("Take your time") != std::string::npos) {
    testing::Answer answer = testing::chat_answer(
        "Three port scanners:\n1. nmap\n2. masscan\n3. RustScan");
    // Long enough for the page to show the waiting state.
    answer.delay = std::chrono::milliseconds(1500);
    return answer;
  }
  return testing::chat_answer(
      "An open port is a TCP or UDP port on which a program accepts connections or datagrams. "
      "Scanners find them by sending probes and reading the answers.");
}

TEST(WebChatPage, WorksInHeadlessChromium) {
  testing::FakeOllama ollama;
  ollama.set_handler(model_answer);
  ApiProgram program(ollama.base_url());
  ASSERT_TRUE(program.wait_listening()) << program.process().err();
  const testing::RefusingPort nobody;

  const testing::RunResult result = testing::run(
      {.program = CORVEXIS_NODE,
       .args = {CORVEXIS_WEB_SCRIPT, "--page", CORVEXIS_WEB_PAGE, "--api",
                "http://127.0.0.1:" + std::to_string(program.port()), "--unreachable",
                nobody.url(), "--screenshot", CORVEXIS_WEB_SCREENSHOT},
       .env = {"NODE_PATH=" CORVEXIS_WEB_NODE_MODULES},
       // The browser talks to loopback only, never through a proxy.
       .unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                 "ALL_PROXY"}},
      {}, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("all checks passed"), std::string::npos) << result.out << result.err;
  std::cout << result.out;

  // The page's messages reached the model byte for byte.
  std::vector<std::string> messages;
  for (const auto& request : ollama.requests()) {
    messages.push_back(user_message(request));
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "What is an open port?"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Show me some markup."), messages.end());
}

}  // namespace
}  // namespace corvexis::e2e
