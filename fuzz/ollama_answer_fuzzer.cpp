// Reads arbitrary bytes as an Ollama chat answer, and checks that the reply
// text is the first text present, that an accepted answer written back as
// JSON reads as the same answer, and that it is also accepted as an ignored
// member's value and as a tool call's arguments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvexis/json/writer.hpp"
#include "corvexis/llm/chat_answer.hpp"

namespace {

using corvexis::llm::ChatAnswer;
using corvexis::llm::parse_chat_answer;

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

void write_member(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  out += ",\"";
  out += key;
  out += "\":";
  if (text) {
    corvexis::json::write_string(out, *text);
  } else {
    out += "null";
  }
}

// The answer as a server would send it; "message" only when it has a text.
std::string write_answer(const ChatAnswer& answer) {
  std::string out = "{\"done\":true";
  write_member(out, "content", answer.content);
  write_member(out, "response", answer.response);
  if (answer.message_content) {
    out += ",\"message\":{\"role\":\"assistant\"";
    write_member(out, "content", answer.message_content);
    out += "}";
  }
  out += "}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = parse_chat_answer(body);
  if (got) {
    const std::optional<std::string> want = got->content    ? got->content
                                            : got->response ? got->response
                                                            : got->message_content;
    check(got->reply_text() == want);
    const auto again = parse_chat_answer(write_answer(*got));
    check(again.has_value());
    check(again->content == got->content && again->response == got->response &&
          again->message_content == got->message_content);
    // An accepted answer is one JSON value, so it is accepted where any value
    // may stand: as an ignored member and as a tool call's arguments. (Other
    // bytes could close the value early and add members of their own.)
    const auto as_ignored =
        parse_chat_answer("{\"model\":" + std::string(body) + ",\"message\":{\"content\":\"m\"}}");
    check(as_ignored.has_value() && as_ignored->reply_text() == "m");
    const auto as_arguments = parse_chat_answer(
        "{\"message\":{\"content\":\"m\",\"tool_calls\":[{\"function\":{\"name\":\"f\","
        "\"arguments\":" +
        std::string(body) + "}}]}}");
    check(as_arguments.has_value() && as_arguments->reply_text() == "m");
  }
  return 0;
}
