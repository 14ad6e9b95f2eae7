#pragma once

#include <optional>
#include <tl/expected.hpp>

#include "corvexis/config/config.hpp"
#include "toml_document.hpp"

namespace corvexis::config {

// Maps a parsed settings file onto Config. Keys of each table are visited in
// ascending byte order and the first fault wins; then the first missing
// required field, in declared order. Unknown keys are ignored.
tl::expected<Config, Fault> map_config(const TomlNode& root);

// Where the file gives the API's bearer token (`server.api.token` in the table
// form), whatever the value's kind: the stretch that no report may show.
std::optional<Span> secret_span(const TomlNode& root);

}  // namespace corvexis::config
