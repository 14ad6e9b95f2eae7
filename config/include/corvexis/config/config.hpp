#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvexis/support/error.hpp"

namespace corvexis::config {

// One language-model back end.
struct LLMConfig {
  bool enabled = false;
  std::string url;
  std::string model;
  std::optional<std::string> key;
};

// The language-model back ends.
struct LLMs {
  LLMConfig ollama;
  LLMConfig openai;
};

// The HTTP API listener.
struct ServerApiConfig {
  bool enabled = true;
  bool listen_local = true;
  bool listen_lan = false;
  std::string local_ip = "127.0.0.1";
  std::string lan_ip = "0.0.0.0";
  std::uint16_t port = 8967;
  // When set, every request but a cross-origin preflight must carry
  // "authorization: Bearer <token>". Only the table form of the settings can
  // give it; it is never shown in any report.
  std::optional<std::string> token;
  // PEM files of the API's certificate chain and private key, given in the
  // table form only and always together: with them the port speaks TLS only.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;

  // "{host}:{port}" with lan_ip when listen_lan is set, else local_ip.
  // Nothing is validated: an IPv6 host gets no brackets.
  std::string bind_addr() const;
};

struct ServerConfig {
  ServerApiConfig api;
};

// The whole settings file.
struct Config {
  LLMs llm;
  ServerConfig server;
};

// The process-wide settings store: one Config behind a readers-writer lock.
// Its content is never changed in place: a replacement is a new value, so a
// snapshot stays whole and unchanged for as long as its holder keeps it.
class ConfigStore {
 public:
  ConfigStore();

  Config copy() const;
  // The current content, shared read-only: no copy of any setting.
  std::shared_ptr<const Config> snapshot() const;
  void replace(Config config);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Config> config_;
};

// The store, created with its initial content on first use.
ConfigStore& GLOBAL_CONFIG();

// Checks the bytes of a settings file as load_config does (UTF-8, TOML,
// schema) without touching the store. A fault's error carries the text that
// load_config would give.
Result<Config> parse_config(std::string_view text);

// Reads and checks the whole file (at most 64 MiB); only when all of it is valid does the
// store receive it. The error carries one text, shown unchanged by callers.
Result<void> load_config(std::string_view path);

// A full copy of the store's current content.
Config get_config();

// The store's current content, read-only and shared rather than copied.
std::shared_ptr<const Config> get_config_snapshot();

}  // namespace corvexis::config
