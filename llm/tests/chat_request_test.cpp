#include "chat_request.hpp"

#include <gtest/gtest.h>

namespace corvexis::llm {
namespace {

struct Case {
  std::string_view name;
  std::string model;
  std::vector<ChatMessage> messages;
  std::string_view want;
};

TEST(WriteChatRequest, MembersInOrderCompactAndEscaped) {
  const Case cases[] = {
      {"worked example",
       "m",
       {{Role::kSystem, "Helpful assistant"}, {Role::kUser, "hi"}},
       R"({"model":"m","messages":[{"role":"system","content":"Helpful assistant"},)"
       R"({"role":"user","content":"hi"}],"stream":false,"options":{"top_p":null,"top_k":null},)"
       R"("format":null})"},
      {"no messages",
       "m",
       {},
       R"({"model":"m","messages":[],"stream":false,"options":{"top_p":null,"top_k":null},"format":null})"},
      {"empty model and text",
       "",
       {{Role::kUser, ""}},
       R"({"model":"","messages":[{"role":"user","content":""}],"stream":false,)"
       R"("options":{"top_p":null,"top_k":null},"format":null})"},
      {"model with quote and line break",
       "a\"b\nc",
       {},
       R"({"model":"a\"b\nc","messages":[],"stream":false,"options":{"top_p":null,"top_k":null},"format":null})"},
      {"control characters, slash and non-ASCII text",
       "m",
       {{Role::kUser, std::string("\b\t\n\f\r\x1b\x01\x7f/\\ \xc3\xa9\xf0\x9f\x94\x92", 17)}},
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":"
       "\"\\b\\t\\n\\f\\r\\u001b\\u0001\x7f/\\\\ \xc3\xa9\xf0\x9f\x94\x92\"}],\"stream\":false,"
       "\"options\":{\"top_p\":null,\"top_k\":null},\"format\":null}"},
      {"spaces and line breaks kept",
       "m",
       {{Role::kUser, "  two\r\nlines  "}},
       R"({"model":"m","messages":[{"role":"user","content":"  two\r\nlines  "}],"stream":false,)"
       R"("options":{"top_p":null,"top_k":null},"format":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_chat_request(c.model, c.messages), c.want);
  }
}

}  // namespace
}  // namespace corvexis::llm
