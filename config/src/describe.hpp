#pragma once

#include <string>
#include <string_view>

#include "toml_document.hpp"

namespace corvexis::config {

// What a settings value is, as the type-fault messages name it:
// "boolean `true`", "integer `7`", "floating point `1.0`", "string \"x\"",
// "sequence", or "map" for tables and date-times.
std::string describe_found(const TomlNode& node);

// The same without the value: "boolean", "integer", "floating point",
// "string", "sequence" or "map", for a value that no fault may quote.
std::string describe_kind(const TomlNode& node);

// Plain decimal notation with the fewest digits that read back the same,
// ".0" added when there is no fractional part; "inf", "-inf", "NaN".
std::string format_float(double value);

// The text in double quotes, with backslash escapes for double quotes,
// backslashes and control characters.
std::string quote_text(std::string_view text);

}  // namespace corvexis::config
