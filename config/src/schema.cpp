#include "schema.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "describe.hpp"

namespace corvexis::config {
namespace {

using MaybeFault = std::optional<Fault>;

Fault type_fault(const TomlNode& node, std::string_view wanted) {
  return Fault{node.span,
               "invalid type: " + describe_found(node) + ", expected " + std::string(wanted)};
}

MaybeFault to_bool(const TomlNode& node, bool& out) {
  if (node.kind != TomlKind::kBoolean) {
    return type_fault(node, "a boolean");
  }
  out = node.boolean;
  return std::nullopt;
}

MaybeFault to_text(const TomlNode& node, std::string& out) {
  if (node.kind != TomlKind::kString) {
    return type_fault(node, "a string");
  }
  out = node.string;
  return std::nullopt;
}

MaybeFault to_optional_text(const TomlNode& node, std::optional<std::string>& out) {
  std::string text;
  if (auto fault = to_text(node, text)) {
    return fault;
  }
  out = std::move(text);
  return std::nullopt;
}

// The API's bearer token: at least one character, each visible ASCII (a
// header field carries it whole, with no space to be trimmed or split at).
// No fault quotes the value, whatever its kind.
MaybeFault to_token(const TomlNode& node, std::optional<std::string>& out) {
  if (node.kind != TomlKind::kString) {
    return Fault{node.span, "invalid type: " + describe_kind(node) + ", expected a string"};
  }
  if (node.string.empty()) {
    return Fault{node.span, "invalid value: string \"\", expected a non-empty token"};
  }
  const bool visible = std::all_of(node.string.begin(), node.string.end(),
                                   [](char c) { return c > ' ' && c < '\x7f'; });
  if (!visible) {
    return Fault{node.span,
                 "invalid value: a string with a character outside visible ASCII, expected a "
                 "token of visible ASCII characters"};
  }
  out = node.string;
  return std::nullopt;
}

MaybeFault to_u16(const TomlNode& node, std::uint16_t& out) {
  if (node.kind != TomlKind::kInteger) {
    return type_fault(node, "u16");
  }
  if (node.integer < 0 || node.integer > 65535) {
    return Fault{node.span,
                 "invalid value: integer `" + std::to_string(node.integer) + "`, expected u16"};
  }
  out = static_cast<std::uint16_t>(node.integer);
  return std::nullopt;
}

// One field of a record: its key, whether the file must give it, and how a
// value becomes the field.
template <class Record>
struct Field {
  std::string_view name;
  bool required;
  MaybeFault (*convert)(const TomlNode& node, Record& record);
  // Optional fields named with this pair must be given together: without
  // it, this one is reported missing.
  std::string_view given_with = {};
};

// A record's fields in declared order, with the names its faults use. The
// array form gives the first `array_fields` of them; the others can only be
// given in the table form.
template <class Record, std::size_t N>
struct Schema {
  std::string_view table_description;
  std::string_view array_description;
  std::array<Field<Record>, N> fields;
  std::size_t array_fields = N;
};

// Whether a field of `schema` named `name` was given.
template <class Record, std::size_t N>
bool was_given(const Schema<Record, N>& schema, const std::array<bool, N>& given,
               std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (schema.fields[i].name == name) {
      return given[i];
    }
  }
  return false;
}

// A record is a table, visited key by key in ascending byte order, or an array
// of its field values in declared order.
template <class Record, std::size_t N>
MaybeFault map_record(const TomlNode& node, const Schema<Record, N>& schema, Record& record) {
  if (node.kind == TomlKind::kTable) {
    std::array<bool, N> given{};
    for (const TomlEntry& entry : node.table) {
      for (std::size_t i = 0; i < N; ++i) {
        if (schema.fields[i].name == entry.key) {
          if (auto fault = schema.fields[i].convert(entry.value, record)) {
            return fault;
          }
          given[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      const Field<Record>& field = schema.fields[i];
      const bool missing = field.required || (!field.given_with.empty() &&
                                              was_given(schema, given, field.given_with));
      if (!given[i] && missing) {
        return Fault{node.span, "missing field `" + std::string(field.name) + "`"};
      }
    }
    return std::nullopt;
  }
  if (node.kind == TomlKind::kArray) {
    // Elements beyond the array form's fields are ignored; an optional field
    // among them counts like the others here.
    const std::size_t wanted = schema.array_fields;
    const std::size_t given = node.array.size() < wanted ? node.array.size() : wanted;
    for (std::size_t i = 0; i < given; ++i) {
      if (auto fault = schema.fields[i].convert(node.array[i], record)) {
        return fault;
      }
    }
    if (node.array.size() < wanted) {
      return Fault{node.span, "invalid length " + std::to_string(node.array.size()) +
                                  ", expected " + std::string(schema.array_description)};
    }
    return std::nullopt;
  }
  return type_fault(node, schema.table_description);
}

const Schema<LLMConfig, 4> kLLMConfigSchema{
    "struct LLMConfig",
    "struct LLMConfig with 4 elements",
    {{
        {"enabled", true, [](const TomlNode& n, LLMConfig& r) { return to_bool(n, r.enabled); }},
        {"url", true, [](const TomlNode& n, LLMConfig& r) { return to_text(n, r.url); }},
        {"model", true, [](const TomlNode& n, LLMConfig& r) { return to_text(n, r.model); }},
        {"key", false, [](const TomlNode& n, LLMConfig& r) { return to_optional_text(n, r.key); }},
    }},
};

const Schema<LLMs, 2> kLLMsSchema{
    "struct LLMs",
    "struct LLMs with 2 elements",
    {{
        {"ollama", true,
         [](const TomlNode& n, LLMs& r) { return map_record(n, kLLMConfigSchema, r.ollama); }},
        {"openai", true,
         [](const TomlNode& n, LLMs& r) { return map_record(n, kLLMConfigSchema, r.openai); }},
    }},
};

const Schema<ServerApiConfig, 9> kServerApiSchema{
    "struct ServerApiConfig",
    "struct ServerApiConfig with 6 elements",
    {{
        {"enabled", true,
         [](const TomlNode& n, ServerApiConfig& r) { return to_bool(n, r.enabled); }},
        {"listen_local", true,
         [](const TomlNode& n, ServerApiConfig& r) { return to_bool(n, r.listen_local); }},
        {"listen_lan", true,
         [](const TomlNode& n, ServerApiConfig& r) { return to_bool(n, r.listen_lan); }},
        {"local_ip", true,
         [](const TomlNode& n, ServerApiConfig& r) { return to_text(n, r.local_ip); }},
        {"lan_ip", true,
         [](const TomlNode& n, ServerApiConfig& r) { return to_text(n, r.lan_ip); }},
        {"port", true, [](const TomlNode& n, ServerApiConfig& r) { return to_u16(n, r.port); }},
        {"tls_cert", false,
         [](const TomlNode& n, ServerApiConfig& r) { return to_optional_text(n, r.tls_cert); },
         "tls_key"},
        {"tls_key", false,
         [](const TomlNode& n, ServerApiConfig& r) { return to_optional_text(n, r.tls_key); },
         "tls_cert"},
        {"token", false,
         [](const TomlNode& n, ServerApiConfig& r) { return to_token(n, r.token); }},
    }},
    // The six-element array form predates the token and the TLS files and
    // keeps its meaning.
    6,
};

const Schema<ServerConfig, 1> kServerSchema{
    "struct ServerConfig",
    "struct ServerConfig with 1 element",
    {{
        {"api", true,
         [](const TomlNode& n, ServerConfig& r) { return map_record(n, kServerApiSchema, r.api); }},
    }},
};

const Schema<Config, 2> kConfigSchema{
    "struct Config",
    "struct Config with 2 elements",
    {{
        {"llm", true,
         [](const TomlNode& n, Config& r) { return map_record(n, kLLMsSchema, r.llm); }},
        {"server", true,
         [](const TomlNode& n, Config& r) { return map_record(n, kServerSchema, r.server); }},
    }},
};

// The entry `key` of a table node, if the node is a table that has it.
const TomlNode* entry_of(const TomlNode& node, std::string_view key) {
  if (node.kind != TomlKind::kTable) {
    return nullptr;
  }
  for (const TomlEntry& entry : node.table) {
    if (entry.key == key) {
      return &entry.value;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Span> secret_span(const TomlNode& root) {
  const TomlNode* server = entry_of(root, "server");
  const TomlNode* api = server != nullptr ? entry_of(*server, "api") : nullptr;
  const TomlNode* token = api != nullptr ? entry_of(*api, "token") : nullptr;
  if (token == nullptr) {
    return std::nullopt;
  }
  return token->span;
}

tl::expected<Config, Fault> map_config(const TomlNode& root) {
  Config config;
  if (auto fault = map_record(root, kConfigSchema, config)) {
    return tl::unexpected(std::move(*fault));
  }
  return config;
}

}  // namespace corvexis::config
