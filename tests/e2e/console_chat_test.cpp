// Console chat turns against the fake Ollama server: what reaches the server
// and what the console prints.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_harness.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "program.hpp"

namespace corvexis::e2e {
namespace {

// The address space the program may use in the test of an endless answer:
// room to start and to take a sizeable part of the answer.
constexpr std::size_t kAddressSpace = std::size_t{1} << 30;

using testing::chat_answer;
using testing::FakeOllama;
using testing::Process;
using testing::run;
using testing::Terminal;

// The user message of a chat request, after checking the system message
// before it.
std::string user_text(const testing::ReceivedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.contains("messages") || body["messages"].size() != 2) {
    ADD_FAILURE() << "not a chat request with two messages: " << request.body;
    return {};
  }
  const auto& messages = body["messages"];
  EXPECT_EQ(messages[0].value("role", ""), "system");
  EXPECT_EQ(messages[0].value("content", ""), "Helpful assistant");
  EXPECT_EQ(messages[1].value("role", ""), "user");
  return messages[1].value("content", "");
}

std::vector<std::string> user_texts(const FakeOllama& server) {
  std::vector<std::string> texts;
  for (const auto& request : server.requests()) {
    texts.push_back(user_text(request));
  }
  return texts;
}

TEST(PipedChat, LinesAndReplies) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> replies;
    std::vector<std::string> want_sent;
    std::string want_out;  // after the banner
  };
  const Case cases[] = {
      {"question then exit",
       "what is an open port\nexit\n",
       {"A listening one."},
       {"what is an open port"},
       "A listening one.\n"},
      {"end of input without an exit word", "one\ntwo", {"1", "2"}, {"one", "two"}, "1\n2\n"},
      {"windows line ends", "hello\r\nq\r\n", {"hi"}, {"hello"}, "hi\n"},
      {"spaces and tabs trimmed", "  \thello there \t\n", {"hi"}, {"hello there"}, "hi\n"},
      {"unicode spaces trimmed", "\xC2\xA0hello\xE3\x80\x80\n", {"hi"}, {"hello"}, "hi\n"},
      {"backspace deletes a letter with its accent",
       "cafe\xCC\x81\bxe\n",
       {"ok"},
       {"cafxe"},
       "ok\n"},
      {"exit words in other letter case are questions",
       "Exit\nQUIT\nexit now\nq\n",
       {"a", "b", "c"},
       {"Exit", "QUIT", "exit now"},
       "a\nb\nc\n"},
      {"empty reply prints an empty line", "hello\n", {""}, {"hello"}, "\n"},
      {"multi-line reply unchanged",
       "hello\n",
       {"line one\n\n  line three\n"},
       {"hello"},
       "line one\n\n  line three\n\n"},
      {"blank lines skipped", "\n \nhello\n\t\n", {"hi"}, {"hello"}, "hi\n"},
      {"control characters unchanged into a pipe",
       "hello\n",
       {"\x1b]52;c;SGk=\x07\x1b[6n\xc2\x9b"
        "2J\r"},
       {"hello"},
       "\x1b]52;c;SGk=\x07\x1b[6n\xc2\x9b"
       "2J\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    for (const auto& reply : c.replies) {
      server.enqueue(chat_answer(reply));
    }
    const std::string file = settings_file({.ollama_url = server.base_url()});
    Workspace workspace(&file);
    const auto result = run(workspace.options(), c.input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(after_banner(result.out), c.want_out);
    EXPECT_EQ(user_texts(server), c.want_sent);
  }
}

TEST(PipedChat, FailedTurnAfterAnAnswerStopsTheConsole) {
  FakeOllama server;
  server.enqueue(chat_answer("first answer"));
  server.enqueue(testing::status_answer(500, "Internal Server Error"));
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  const auto result = run(workspace.options(), "one\ntwo\nthree\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(after_banner(result.out), "first answer\n");
  EXPECT_TRUE(result.err.starts_with("Error: Agent execution failed: LLM error: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n"));
  EXPECT_EQ(server.request_count(), 2u) << "nothing is read after a failed turn";
}

// An answer that never ends, under a bound on the program's address space:
// the turn fails as an answer that cannot be read, on either exchange (by
// number the built-in one, by name curl's), and the console ends as after any
// failed turn, rather than aborting on the allocation that failed.
TEST(PipedChat, AnAnswerBeyondTheMemoryAtHandFailsTheTurn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space bound";
#endif
  FakeOllama server;
  testing::Answer endless;
  endless.headers = {{"transfer-encoding", "chunked"}};
  endless.content_length = false;
  endless.body = std::string(64 * 1024, 'x');
  endless.endless = true;
  server.set_handler([&](const testing::ReceivedRequest&) { return endless; });
  for (const std::string& url : {server.base_url(), by_name(server.base_url())}) {
    SCOPED_TRACE(url);
    const std::string file = settings_file({.ollama_url = url});
    Workspace workspace(&file);
    testing::ProcessOptions options = workspace.options();
    options.args = {"--as=" + std::to_string(kAddressSpace), "--", options.program};
    options.program = "/usr/bin/prlimit";
    const auto result = run(options, "hi\n", std::chrono::seconds(60));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(
        result.err,
        "Error: Agent execution failed: LLM error: HTTP Error: error decoding response body\n");
  }
}

// A terminal mode in a form that shows the difference when two are compared.
std::string describe(const termios& mode) {
  std::string text = "iflag " + std::to_string(mode.c_iflag) + ", oflag " +
                     std::to_string(mode.c_oflag) + ", cflag " + std::to_string(mode.c_cflag) +
                     ", lflag " + std::to_string(mode.c_lflag) + ", cc";
  for (const cc_t c : mode.c_cc) {
    text += " " + std::to_string(c);
  }
  return text;
}

std::string terminal_mode(const Process& process) {
  const auto mode = process.terminal_mode();
  return mode ? describe(*mode) : "(no terminal)";
}

testing::ProcessOptions on_terminal(const Workspace& workspace,
                                    Terminal terminal = Terminal::kPty) {
  auto options = workspace.options();
  options.terminal = terminal;
  options.env.push_back("TERM=xterm-256color");
  return options;
}

const std::string kTerminalPrompt = "\x1b[?2004h" + std::string(kPrompt);

TEST(TerminalChat, BracketedPasteIsOneMessage) {
  FakeOllama server;
  server.enqueue(chat_answer("pasted"));
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  Process process(on_terminal(workspace));
  ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
  process.write("\x1b[200~first line\nsecond line\x1b[201~");
  process.write("\r");
  ASSERT_TRUE(process.wait_for_output("pasted\r\n"));
  ASSERT_TRUE(process.wait_for_output("pasted\r\n" + kTerminalPrompt));
  process.write("\x04");
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(user_texts(server), std::vector<std::string>{"first line\nsecond line"});
}

TEST(TerminalChat, UpRecallsThePreviousLine) {
  FakeOllama server;
  server.enqueue(chat_answer("first"));
  server.enqueue(chat_answer("second"));
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  Process process(on_terminal(workspace));
  ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
  process.write("  what is nmap \r");
  ASSERT_TRUE(process.wait_for_output("first\r\n" + kTerminalPrompt));
  process.write("\x1b[A\r");
  ASSERT_TRUE(process.wait_for_output("second\r\n" + kTerminalPrompt));
  process.write("\x04");
  EXPECT_EQ(process.wait(), 0);
  // The history holds the trimmed line.
  EXPECT_EQ(user_texts(server), (std::vector<std::string>{"what is nmap", "what is nmap"}));
}

TEST(TerminalChat, CtrlCDuringATurnNeitherStopsItNorTheNextRead) {
  FakeOllama server;
  testing::Answer slow = chat_answer("took a while");
  slow.hold_until_released = true;
  server.enqueue(slow);
  server.enqueue(chat_answer("next"));
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  Process process(on_terminal(workspace));
  ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
  process.write("slow question\r");
  ASSERT_TRUE(server.wait_for_requests(1));
  // The terminal is in the user's own mode during the turn: the interrupt key
  // raises SIGINT, and the line discipline echoes it as usual.
  EXPECT_EQ(terminal_mode(process), describe(process.initial_terminal_mode()));
  process.write("\x03");
  ASSERT_TRUE(process.wait_for_output("slow question\r\n\x1b[?2004l\r^C"));
  server.release();
  ASSERT_TRUE(process.wait_for_output("took a while\r\n" + kTerminalPrompt));
  process.write("again\r");
  ASSERT_TRUE(process.wait_for_output("next\r\n" + kTerminalPrompt));
  process.write("\x04");
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(process.err(), "");
  EXPECT_EQ(user_texts(server), (std::vector<std::string>{"slow question", "again"}));
}

TEST(TerminalChat, FatalStopDuringATurnLeavesTheUsersTerminalMode) {
  FakeOllama server;
  testing::Answer slow = chat_answer("nobody reads this");
  slow.hold_until_released = true;
  server.enqueue(slow);
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  // Typed on the terminal, printed into a pipe whose reader goes away during
  // the turn.
  Process process(on_terminal(workspace, Terminal::kPtyInput));
  ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
  process.write("slow question\r");
  ASSERT_TRUE(server.wait_for_requests(1));
  const std::string initial = describe(process.initial_terminal_mode());
  EXPECT_EQ(terminal_mode(process), initial) << "during the turn";
  process.close_output();
  server.release();
  EXPECT_EQ(process.wait(), 101);
  EXPECT_TRUE(process.err().starts_with("failed printing to stdout: ")) << process.err();
  EXPECT_EQ(terminal_mode(process), initial) << "after the stop";
}

// Whether the mode is the editor's raw one: no line editing by the terminal,
// no echo, and no signals from typed keys.
bool is_raw(const std::optional<termios>& mode) {
  return mode && (mode->c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

TEST(TerminalChat, CtrlZStopsInTheUsersModeAndResumesWhereItWas) {
  struct Case {
    std::string_view name;
    bool by_key;  // else SIGTSTP sent from outside
  };
  const Case cases[] = {{"Ctrl-Z", true}, {"SIGTSTP", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    server.enqueue(chat_answer("resumed"));
    const std::string file = settings_file({.ollama_url = server.base_url()});
    Workspace workspace(&file);
    auto options = on_terminal(workspace);
    options.job_control = true;
    Process process(options);
    ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
    process.write("nmap -sV");
    ASSERT_TRUE(process.wait_for_output(kTerminalPrompt + "nmap -sV"));
    EXPECT_TRUE(is_raw(process.terminal_mode())) << terminal_mode(process);

    if (c.by_key) {
      process.write("\x1a");
    } else {
      process.signal(SIGTSTP);
    }
    ASSERT_TRUE(process.wait_for_stopped(true)) << process.out();
    const std::string stopped = kTerminalPrompt + "nmap -sV\x1b[?2004l\r";
    ASSERT_TRUE(process.wait_for_output(stopped));
    EXPECT_TRUE(process.out().ends_with(stopped)) << process.out();
    EXPECT_EQ(terminal_mode(process), describe(process.initial_terminal_mode())) << "while stopped";

    const std::size_t before_resume = process.out().size();
    process.signal(SIGCONT);
    ASSERT_TRUE(
        process.wait_for_output(stopped + "\x1b[?2004h\r" + std::string(kPrompt) + "nmap -sV"));
    EXPECT_TRUE(is_raw(process.terminal_mode())) << terminal_mode(process);
    // The line goes on where it was, and what is typed shows once.
    process.write(" host\r");
    ASSERT_TRUE(process.wait_for_output("resumed\r\n" + kTerminalPrompt));
    EXPECT_EQ(process.out().substr(before_resume), "\x1b[?2004h\r" + std::string(kPrompt) +
                                                       "nmap -sV host\r\n\x1b[?2004l\r" +
                                                       "resumed\r\n" + kTerminalPrompt);
    process.write("\x04");
    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(process.err(), "");
    EXPECT_EQ(user_texts(server), std::vector<std::string>{"nmap -sV host"});
  }
}

TEST(TerminalChat, CtrlBackslashAtThePromptIsAKey) {
  FakeOllama server;
  server.enqueue(chat_answer("still here"));
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  Process process(on_terminal(workspace));
  ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
  // Bound to nothing: the editor rings the bell and the line stays as it is.
  process.write("ab\x1c");
  process.write("c\r");
  ASSERT_TRUE(process.wait_for_output("still here\r\n" + kTerminalPrompt));
  process.write("\x04");
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(user_texts(server), std::vector<std::string>{"abc"});
}

TEST(TerminalChat, CtrlBackslashDuringATurnLeavesNoCore) {
  FakeOllama server;
  testing::Answer slow = chat_answer("never printed");
  slow.hold_until_released = true;
  server.enqueue(slow);
  const std::string file = settings_file({.ollama_url = server.base_url()});
  Workspace workspace(&file);
  // Core files are on for the program; where the system's pattern names a
  // file, it would be written in the working directory.
  auto options = on_terminal(workspace);
  options.allow_core = true;
  Process process(options);
  ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
  process.write("a turn that never ends\r");
  ASSERT_TRUE(server.wait_for_requests(1));
  // The user's mode is back during the turn, so the key raises SIGQUIT.
  process.write("\x1c");
  EXPECT_EQ(process.wait(), 128 + SIGQUIT);
  EXPECT_FALSE(process.dumped_core());
  for (const auto& entry : std::filesystem::directory_iterator(workspace.dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("core"), std::string::npos) << entry.path();
  }
  server.release();
}

TEST(TerminalChat, ControlCharactersOfRepliesAreShownOnATerminalOnly) {
  // A reply that repeats hostile text: a clipboard write, a title, a screen
  // clear, a status report request and an 8-bit CSI, among letters of other
  // scripts.
  const std::string reply =
      "caf\xc3\xa9\x1b]52;c;SGk=\x07\x1b]0;t\x1b\\\x1b[2J\x1b[6n\xc2\x9b"
      "6n\t\xe4\xb8\xad\r\n\x7f";
  struct Case {
    std::string_view name;
    Terminal terminal;
    std::string want;  // what follows the line that was typed
  };
  const Case cases[] = {
      {"standard output a terminal", Terminal::kPty,
       "caf\xc3\xa9\\x1b]52;c;SGk=\\x07\\x1b]0;t\\x1b\\\\x1b[2J\\x1b[6n\\xc2\\x9b6n\t"
       "\xe4\xb8\xad\\x0d\r\n\\x7f\r\n"},
      {"standard output a pipe", Terminal::kPtyInput, reply + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama server;
    server.enqueue(chat_answer(reply));
    const std::string file = settings_file({.ollama_url = server.base_url()});
    Workspace workspace(&file);
    Process process(on_terminal(workspace, c.terminal));
    ASSERT_TRUE(process.wait_for_output(kTerminalPrompt));
    process.write("scan\r");
    const std::string typed =
        kTerminalPrompt + "scan" + (c.terminal == Terminal::kPty ? "\r\n" : "\n") + "\x1b[?2004l\r";
    ASSERT_TRUE(process.wait_for_output(typed + c.want + kTerminalPrompt)) << process.out();
    process.write("\x04");
    EXPECT_EQ(process.wait(), 0);
  }
}

}  // namespace
}  // namespace corvexis::e2e
