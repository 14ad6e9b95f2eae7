#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvexis::llm {

// "404 Not Found": the code, a space and a reason phrase. The phrase is the
// one the server sent when it differs from the standard one, else the
// standard one, else "<unknown status code>". A missing or empty phrase, or
// one that is not UTF-8 text, counts as none.
std::string describe_status(int status, std::optional<std::string_view> sent_reason);

}  // namespace corvexis::llm
