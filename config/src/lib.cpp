#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "corvexis/config/config.hpp"
#include "corvexis/support/file.hpp"
#include "corvexis/support/text.hpp"
#include "report.hpp"
#include "schema.hpp"
#include "toml_document.hpp"
#include "toml_text.hpp"

namespace corvexis::config {
namespace {

// The most a settings file may hold. A larger file, or one that never ends
// (a link to /dev/zero), is refused after this many bytes plus one.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

}  // namespace

Result<Config> parse_config(std::string_view text) {
  if (!text::is_valid_utf8(text)) {
    return fail("stream did not contain valid UTF-8");
  }
  // The API's bearer token is never shown: where the document is known,
  // its value is; otherwise any key named token on the faulty line.
  auto document = parse_toml(text);
  if (!document) {
    const Fault& fault = document.error();
    return fail(render_parse_report(text, fault, token_value_on_line(text, fault.span.begin)));
  }
  auto config = map_config(*document);
  if (!config) {
    return fail(render_parse_report(text, config.error(), secret_span(*document)));
  }
  return std::move(*config);
}

std::string ServerApiConfig::bind_addr() const {
  const std::string& host = listen_lan ? lan_ip : local_ip;
  return host + ":" + std::to_string(port);
}

ConfigStore::ConfigStore() : config_(std::make_shared<const Config>()) {}

Config ConfigStore::copy() const { return *snapshot(); }

std::shared_ptr<const Config> ConfigStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return config_;
}

void ConfigStore::replace(Config config) {
  std::shared_ptr<const Config> next = std::make_shared<const Config>(std::move(config));
  {
    std::unique_lock lock(mutex_);
    std::swap(config_, next);
  }
  // The old content is released here, after the lock, unless a snapshot
  // still holds it.
}

ConfigStore& GLOBAL_CONFIG() {
  static ConfigStore store;
  return store;
}

Result<void> load_config(std::string_view path) {
  auto bytes = read_whole_file(path, kMaxFileBytes);
  if (!bytes) {
    return fail(os_error_text(bytes.error()));
  }
  auto config = parse_config(*bytes);
  if (!config) {
    return tl::unexpected(std::move(config.error()));
  }
  GLOBAL_CONFIG().replace(std::move(*config));
  return {};
}

Config get_config() { return GLOBAL_CONFIG().copy(); }

std::shared_ptr<const Config> get_config_snapshot() { return GLOBAL_CONFIG().snapshot(); }

}  // namespace corvexis::config
