#include "status.hpp"

#include "corvexis/support/http_status.hpp"
#include "corvexis/support/text.hpp"

namespace corvexis::llm {

std::string describe_status(int status, std::optional<std::string_view> sent_reason) {
  std::string text = std::to_string(status);
  text += ' ';
  // A phrase that is not text would end up in replies that must be UTF-8.
  if (sent_reason && !sent_reason->empty() && text::is_valid_utf8(*sent_reason)) {
    text += *sent_reason;
  } else if (auto standard = http_status::standard_reason(status)) {
    text += *standard;
  } else {
    text += "<unknown status code>";
  }
  return text;
}

}  // namespace corvexis::llm
