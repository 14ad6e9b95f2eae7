/*
 * Pins which JSON bodies parse_chat_answer accepts and which text it picks from them. A table of
 * bodies runs through one loop that checks readability first and then, for readable rows, the
 * reply text both as read in place and as taken out. A separate test fixes the exact wording and
 * position of one error message.
 */
#include "corvexis/llm/chat_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvexis::llm {
namespace {

// The views point at string literals, so rows stay valid for the whole run.
struct Case {
  std::string_view name;
  std::string_view body;
  bool readable;
  // Compared only for readable rows, where nullopt means an answer without text, which differs
  // from an empty reply.
  std::optional<std::string_view> reply;
};

TEST(ParseChatAnswer, Shapes) {
  // Text is picked by key, not by position: content, then response, then message.content. A null
  // content passes the choice on, while "" stops it, so {"content":"","response":"r"} yields "".
  // Duplicates fail even when both values are null.
  const Case cases[] = {
      {"message content", R"({"model":"m","message":{"role":"assistant","content":"Hello"},"done":true})",
       true, "Hello"},
      {"top-level content first", R"({"content":"top","message":{"content":"inner"}})", true, "top"},
      {"response before message", R"({"message":{"content":"inner"},"response":"r"})", true, "r"},
      {"content before response", R"({"response":"r","content":"c"})", true, "c"},
      {"null content falls through", R"({"content":null,"response":"r"})", true, "r"},
      {"message null, no text", R"({"message":null})", true, std::nullopt},
      {"nothing at all", R"({})", true, std::nullopt},
      {"empty text is a text", R"({"content":"","response":"r"})", true, ""},
      {"message without content", R"({"message":{"role":"assistant"}})", false, std::nullopt},
      {"message content null", R"({"message":{"content":null}})", false, std::nullopt},
      {"message content number", R"({"message":{"content":1}})", false, std::nullopt},
      {"message of wrong type", R"({"message":"hi"})", false, std::nullopt},
      {"content of wrong type", R"({"content":5})", false, std::nullopt},
      {"duplicate content", R"({"content":"a","content":"b"})", false, std::nullopt},
      {"duplicate null content", R"({"content":null,"content":null})", false, std::nullopt},
      {"duplicate message content", R"({"message":{"content":"a","content":"b"}})", false,
       std::nullopt},
      {"tool calls dropped",
       R"({"message":{"content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":[1]}}}]}})",
       true, ""},
      {"tool calls null", R"({"message":{"content":"x","tool_calls":null}})", true, "x"},
      {"arguments null is a value",
       R"({"message":{"content":"x","tool_calls":[{"function":{"name":"f","arguments":null}}]}})",
       true, "x"},
      {"function without name",
       R"({"message":{"content":"x","tool_calls":[{"function":{"arguments":{}}}]}})", false,
       std::nullopt},
      {"function without arguments",
       R"({"message":{"content":"x","tool_calls":[{"function":{"name":"f"}}]}})", false,
       std::nullopt},
      {"tool call without function", R"({"message":{"content":"x","tool_calls":[{}]}})", false,
       std::nullopt},
      {"tool calls not an array", R"({"message":{"content":"x","tool_calls":{}}})", false,
       std::nullopt},
      {"name null", R"({"message":{"content":"x","tool_calls":[{"function":{"name":null,"arguments":1}}]}})",
       false, std::nullopt},
      {"not JSON", "<html>", false, std::nullopt},
      {"trailing garbage", R"({"content":"a"} x)", false, std::nullopt},
      {"whitespace around", " \n{\"content\":\"a\"}\n ", true, "a"},
      {"top-level array", R"(["a"])", false, std::nullopt},
      {"empty body", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_chat_answer(c.body);
    // A mismatch ends the whole test, so later rows don't run; the trace names the row that
    // failed.
    ASSERT_EQ(got.has_value(), c.readable) << (got ? "" : got.error().message);
    if (got) {
      EXPECT_EQ(got->reply_text(), c.reply);
      // Must stay last, since it takes the text from an rvalue and may leave the answer without
      // it.
      EXPECT_EQ(std::move(*got).take_reply_text(), c.reply);
    }
  }
}

TEST(ParseChatAnswer, DiagnosticsComeFromTheReader) {
  auto got = parse_chat_answer(R"({"message":{"role":"assistant"}})");
  ASSERT_FALSE(got);
  // Column 31 is the brace closing the inner object: "assistant" with its quotes fills columns 20
  // to 30, and only at that brace is content known to be absent.
  EXPECT_EQ(got.error().message, "message: missing field `content` at line 1 column 31");
}

}  // namespace
}  // namespace corvexis::llm
