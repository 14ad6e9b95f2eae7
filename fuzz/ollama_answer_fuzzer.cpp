// Reads arbitrary bytes as an Ollama chat answer, and checks that the reply
// text is the first text present, that an accepted answer written back as
// JSON reads as the same answer, and that the bytes fare alike as an ignored
// member and as a tool call's arguments (both take any JSON value).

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
    const std::optional<std::string> want =
        got->content ? got->content : got->response ? got->response : got->message_content;
    check(got->reply_text() == want);
    const auto again = parse_chat_answer(write_answer(*got));
    check(again.has_value());
    check(again->content == got->content && again->response == got->response &&
          again->message_content == got->message_content);
  }
  // Any JSON value is accepted where any value may stand, and only a JSON
  // value; an accepted answer is such a value.
  const std::string ignored =
      "{\"model\":" + std::string(body) + ",\"message\":{\"content\":\"m\"}}";
  const std::string arguments =
      "{\"message\":{\"content\":\"m\",\"tool_calls\":[{\"function\":{\"name\":\"f\","
      "\"arguments\":" +
      std::string(body) + "}}]}}";
  const auto as_ignored = parse_chat_answer(ignored);
  const auto as_arguments = parse_chat_answer(arguments);
  check(as_ignored.has_value() == as_arguments.has_value());
  if (as_ignored) {
    check(as_ignored->reply_text() == "m" && as_arguments->reply_text() == "m");
  }
  if (got) {
    check(as_ignored.has_value());
  }
  return 0;
}
