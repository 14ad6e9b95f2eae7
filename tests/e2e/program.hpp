#pragma once

// Helpers of the end-to-end tests: the program started in a fresh directory
// with settings of the test's choosing, and what its console prints.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexis/testing/banner.hpp"
#include "corvexis/testing/process.hpp"
#include "corvexis/testing/sockets.hpp"

namespace corvexis::e2e {

inline constexpr std::string_view kPrompt = "\x1b[1;32mCorvexis>\x1b[0m ";

// An Ollama address where nothing listens: chat turns fail at once.
inline std::string no_ollama_url() {
  return "http://127.0.0.1:" + std::to_string(testing::unused_port());
}

struct Settings {
  std::string ollama_url = no_ollama_url();
  std::string model = "tiny";
  bool api_enabled = false;
  std::string local_ip = "127.0.0.1";
  std::uint16_t port = 0;
  // The API's bearer token, written as a basic string when set.
  std::optional<std::string> token;
  // Paths of the API's TLS files; empty: no TLS.
  std::string tls_cert;
  std::string tls_key;
};

// A complete settings file.
inline std::string settings_file(const Settings& s) {
  return "[llm.ollama]\n"
         "enabled = true\n"
         "url = \"" +
         s.ollama_url +
         "\"\n"
         "model = \"" +
         s.model +
         "\"\n"
         "\n"
         "[llm.openai]\n"
         "enabled = false\n"
         "url = \"\"\n"
         "model = \"\"\n"
         "\n"
         "[server.api]\n"
         "enabled = " +
         (s.api_enabled ? "true" : "false") +
         "\n"
         "listen_local = true\n"
         "listen_lan = false\n"
         "local_ip = \"" +
         s.local_ip +
         "\"\n"
         "lan_ip = \"0.0.0.0\"\n"
         "port = " +
         std::to_string(s.port) + "\n" + (s.token ? "token = \"" + *s.token + "\"\n" : "") +
         (s.tls_cert.empty() ? "" : "tls_cert = \"" + s.tls_cert + "\"\n") +
         (s.tls_key.empty() ? "" : "tls_key = \"" + s.tls_key + "\"\n");
}

// What follows the banner in the output, or a note that the banner is missing,
// so that failures print the part that matters.
inline std::string after_banner(std::string_view out,
                                std::string_view banner = testing::expected_banner()) {
  if (!out.starts_with(banner)) {
    return "(no banner) " + std::string(out.substr(0, 200));
  }
  return std::string(out.substr(banner.size()));
}

// The pseudo-terminal turns every "\n" written by the program into "\r\n".
inline std::string as_on_terminal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

// The program in a fresh directory that holds `settings` as its settings file
// (no file at all when `settings` is null).
struct Workspace {
  testing::TempDir dir;

  explicit Workspace(const std::string* settings) {
    if (settings != nullptr) {
      dir.write_file("corvexis.toml", *settings);
    }
  }

  testing::ProcessOptions options(std::vector<std::string> args = {}) const {
    testing::ProcessOptions options;
    options.program = CORVEXIS_BINARY;
    options.args = std::move(args);
    options.cwd = dir.path();
    // The line editor must not pick up the user's key bindings.
    options.env = {"INPUTRC=/dev/null", "HOME=" + dir.path()};
    return options;
  }
};

// Connects to the program's API on 127.0.0.1:`port` once it listens, waiting
// at most `timeout`. The listener opens in the background after the start, so
// a refused try is repeated after a short wait on the program's output; a
// server error line ends the wait early.
inline std::optional<testing::Fd> connect_when_listening(
    testing::Process& process, std::uint16_t port,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) {
      return std::nullopt;
    }
    if (auto fd = testing::try_connect(port, left)) {
      return fd;
    }
    if (process.wait_for_error("\x1b[1;31mServer error", std::min(left, milliseconds(10)))) {
      return std::nullopt;
    }
  }
}

}  // namespace corvexis::e2e
