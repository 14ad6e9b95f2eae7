#pragma once

#include <optional>
#include <string_view>

namespace corvexis::http_status {

// The reason phrase that RFC 9110 gives a status code, if it gives one.
std::optional<std::string_view> standard_reason(int status);

// The reason phrase of a registered status code: RFC 9110's, or for the few
// codes defined elsewhere that a server may send (431, 429, ...) theirs.
std::optional<std::string_view> registered_reason(int status);

}  // namespace corvexis::http_status
