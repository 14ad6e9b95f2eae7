// libcurl and ICU are loaded when a path first needs them, not at start: the
// console reaches its banner and exits without either, a chat turn over a
// plain address needs neither, a turn through a proxy loads libcurl, and such
// a turn fails cleanly when libcurl cannot be loaded.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "corvexis/testing/fake_ollama.hpp"
#include "program.hpp"

namespace corvexis::e2e {
namespace {

using testing::chat_answer;
using testing::FakeOllama;
using testing::redirect;
using testing::run;

// The dynamic loader reports on standard error each object it maps.
bool loaded(std::string_view loader_report, std::string_view library) {
  return loader_report.find("file=" + std::string(library)) != std::string_view::npos;
}

TEST(LibraryLoading, CurlOnlyForAChatTurn) {
  struct Case {
    std::string_view name, input, want_out;
    bool proxied, loads_curl;
  };
  const Case cases[] = {
      {"exit at once", "exit\n", "", false, false},
      {"end of input", "", "", false, false},
      {"one chat turn", "hello\nexit\n", "hi\n", false, false},
      {"one chat turn through a proxy", "hello\nexit\n", "hi\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    server.enqueue(chat_answer("hi"));
    const std::string file = settings_file({.ollama_url = server.base_url()});
    Workspace workspace(&file);
    auto options = workspace.options();
    options.env.push_back("LD_DEBUG=files");
    if (c.proxied) {
      // The fake answers the proxied request as its own.
      options.env.push_back("http_proxy=" + server.base_url());
    }
    const auto result = run(options, c.input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(after_banner(result.out), c.want_out);
    EXPECT_TRUE(loaded(result.err, "libc.so.6")) << "no loader report: " << result.err;
    EXPECT_EQ(loaded(result.err, "libcurl.so.4"), c.loads_curl);
    EXPECT_FALSE(loaded(result.err, "libicuuc.so"));
  }
}

// A libcurl.so.4 that is no shared object, found first on the library path:
// a turn through a proxy fails, one over a plain address is answered.
TEST(LibraryLoading, TurnFailsWhenCurlCannotBeLoaded) {
  FakeOllama server;
  server.enqueue(chat_answer("hi"));
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  workspace.dir.write_file("libcurl.so.4", "not a shared object\n");
  auto options = workspace.options();
  options.env.push_back("LD_LIBRARY_PATH=" + workspace.dir.path());
  auto proxied = options;
  proxied.env.push_back("http_proxy=" + server.base_url());
  const auto result = run(proxied, "hello\nexit\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(after_banner(result.out), "");
  // As when curl cannot initialise itself: nothing is sent.
  EXPECT_EQ(result.err, "Error: HTTP Error: the HTTP client could not be set up\n");
  EXPECT_EQ(server.request_count(), 0u);

  const auto direct = run(options, "hello\nexit\n");
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(after_banner(direct.out), "hi\n");
  EXPECT_EQ(server.request_count(), 1u);

  // A redirect on the built-in path needs curl's URL parser: the turn fails
  // for want of it, not as if the request had never been answered.
  server.enqueue(redirect(307, "/next"));
  const auto redirected = run(options, "hello\nexit\n");
  EXPECT_EQ(redirected.status, 1);
  EXPECT_EQ(redirected.err,
            "Error: Agent execution failed: LLM error: HTTP Error: the HTTP client could not be "
            "set up\n");
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace corvexis::e2e
