#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toml_document.hpp"

namespace corvexis::config {

// The multi-line "TOML parse error at line L, column K" report for a fault in
// `text`: gutter, the echoed line, carets under the fault's span, message.
// The part of `hidden` that lies on the echoed line is shown as "***", and
// the carets move with the text after it; the heading keeps the file's column.
std::string render_parse_report(std::string_view text, const Fault& fault,
                                std::optional<Span> hidden = std::nullopt);

}  // namespace corvexis::config
