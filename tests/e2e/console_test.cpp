// The console: piped input, a pseudo-terminal with line editing, and a
// terminal type without it.

#include <gtest/gtest.h>

#include <csignal>

#include "program.hpp"

namespace corvexis::e2e {
namespace {

using testing::Process;
using testing::RefusingPort;
using testing::run;
using testing::Terminal;

// The whole error output of a turn whose connection is refused. It names the full request address,
// the base address followed by /api/chat, so tests can compare for equality.
std::string turn_failure(const RefusingPort& refusing) {
  return "Error: Agent execution failed: LLM error: HTTP Error: error sending request for url (" +
         refusing.url() + "/api/chat)\n";
}

// Uses the failing address as a detector: a line wrongly taken as a question ends the program with
// status 1 and an error report, so status 0 with no error output shows that no turn was tried.
TEST(PipedConsole, EndsWithoutAChatTurn) {
  // Nothing listens at the Ollama address, so any chat turn would fail.
  RefusingPort refusing;
  const std::string file = settings_file({.ollama_url = refusing.url()});
  struct Case {
    std::string_view name, input;
  };
  // A line is compared with the exit words after trimming and after its backspaces are applied:
  // "exits" followed by a backspace becomes "exit". In the case with "hello" after the exit word,
  // reading on would start a turn and fail.
  const Case cases[] = {
      {"end of input", ""},
      {"blank lines only", "\n   \n\t\n\r\n"},
      {"exit", "exit\n"},
      {"quit", "quit\n"},
      {"q", "q\n"},
      {"spaces and tabs around", " \t exit \t\n"},
      {"unicode spaces around", "\xC2\xA0q\xE3\x80\x80\n"},
      {"windows line end", "quit\r\n"},
      {"no final line feed", "exit"},
      {"after blank lines", "\n  \nq\n"},
      {"nothing read after the exit word", "exit\nhello\n"},
      {"backspace makes the exit word", "exits\b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace(&file);
    const auto result = run(workspace.options(), c.input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(after_banner(result.out), "") << "no prompt, no reply";
    EXPECT_EQ(result.err, "");
  }
}

TEST(PipedConsole, OtherLinesBecomeChatTurns) {
  RefusingPort refusing;
  const std::string file = settings_file({.ollama_url = refusing.url()});
  // The counterpart of the exit words: they count only in lower case and as the whole line, so
  // "Exit" and "q q" are questions. The last input shows that trimming a no-break space does not
  // turn a question into a blank line.
  const std::string_view inputs[] = {"hello\n", "Exit\n", "QUIT\n", "exit now\n", "q q\n",
                                     "\xC2\xA0hello\n"};
  for (const auto input : inputs) {
    SCOPED_TRACE(input);
    Workspace workspace(&file);
    const auto result = run(workspace.options(), input);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(after_banner(result.out), "");
    EXPECT_EQ(result.err, turn_failure(refusing));
  }
}

TEST(PipedConsole, FailedTurnStopsTheConsole) {
  RefusingPort refusing;
  const std::string file = settings_file({.ollama_url = refusing.url()});
  Workspace workspace(&file);
  const auto result = run(workspace.options(), "first\nsecond\nexit\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(after_banner(result.out), "");
  // Exactly one report is wanted although two questions were piped in, and the status stays 1
  // although an exit word was waiting.
  EXPECT_EQ(result.err, turn_failure(refusing));
}

// Whether the cursor stands at the start of an empty line once the editor has
// given the terminal back (bracketed paste off, carriage returns aside).
bool ends_on_a_fresh_line(std::string out) {
  const std::string_view paste_off = "\x1b[?2004l";
  // Starts again from the front after each erase, so every switch-off is removed, however many
  // reads the editor made.
  for (auto at = out.find(paste_off); at != std::string::npos; at = out.find(paste_off)) {
    out.erase(at, paste_off.size());
  }
  // For example, "exit\r\n" followed by the switch-off and "\r" becomes "exit\r\n\r", then
  // "exit\r\n", and passes. With "abc" in front of the switch-off instead, "abc" is left and
  // fails.
  while (out.ends_with('\r')) {
    out.pop_back();
  }
  return out.ends_with('\n');
}

testing::ProcessOptions on_terminal(const Workspace& workspace, std::string term) {
  auto options = workspace.options();
  options.terminal = Terminal::kPty;
  // The terminal type decides whether the console edits lines itself or leaves that to the
  // terminal.
  options.env.push_back("TERM=" + std::move(term));
  return options;
}

TEST(TerminalConsole, ShowsThePromptAfterTheBanner) {
  const std::string file = settings_file({});
  Workspace workspace(&file);
  Process process(on_terminal(workspace, "xterm-256color"));
  ASSERT_TRUE(process.wait_for_output(kPrompt));
  // A terminal turns each line feed into a carriage return and a line feed, so the banner is
  // compared in that form. Bracketed paste is switched on before the prompt, so both are there
  // once the prompt has been seen.
  EXPECT_EQ(after_banner(process.out(), as_on_terminal(testing::expected_banner())),
            "\x1b[?2004h" + std::string(kPrompt));
  process.write("\x04");
  EXPECT_EQ(process.wait(), 0);
}

TEST(TerminalConsole, EndsQuietly) {
  const std::string file = settings_file({});
  struct Case {
    std::string_view name, keys;
  };
  // In the editor's raw mode Ctrl-C arrives as a key and raises no signal, so it ends the console
  // with status 0, with or without text on the line.
  const Case cases[] = {
      {"Ctrl-D on an empty line", "\x04"},
      {"Ctrl-C with text on the line", "what is\x03"},
      {"Ctrl-C on an empty line", "\x03"},
      {"exit word", "  exit \r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace(&file);
    Process process(on_terminal(workspace, "xterm-256color"));
    // The keys must wait for the prompt: before it the terminal may still be in its ordinary mode,
    // where Ctrl-C would raise SIGINT.
    ASSERT_TRUE(process.wait_for_output(kPrompt));
    process.write(c.keys);
    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(process.err(), "");
    // The terminal itself would echo "^C" if it handled the key in place of the editor.
    EXPECT_EQ(process.out().find("^C"), std::string::npos);
    EXPECT_TRUE(ends_on_a_fresh_line(process.out()));
  }
}

TEST(TerminalConsole, InterruptSignalAtThePromptEndsTheConsole) {
  const std::string file = settings_file({});
  Workspace workspace(&file);
  Process process(on_terminal(workspace, "xterm-256color"));
  ASSERT_TRUE(process.wait_for_output(kPrompt));
  process.write("abc");
  // Once the typed text shows, the editor is known to be reading the line, so the signal arrives
  // in the middle of a read.
  ASSERT_TRUE(process.wait_for_output(std::string(kPrompt) + "abc"));
  process.signal(SIGINT);
  // Unlike SIGTERM and SIGHUP, an interrupt counts as an ordinary end and gives status 0.
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(process.err(), "");
}

TEST(TerminalConsole, UnsupportedTerminalGetsThePromptUnchanged) {
  const std::string file = settings_file({});
  // "DUMB" shows that letter case does not matter in the terminal type.
  for (const std::string term : {"dumb", "DUMB", "cons25", "emacs"}) {
    SCOPED_TRACE(term);
    Workspace workspace(&file);
    Process process(on_terminal(workspace, term));
    ASSERT_TRUE(process.wait_for_output(kPrompt));
    // Equality with the bare prompt rules out the bracketed paste sequence that an editing console
    // writes before it.
    EXPECT_EQ(after_banner(process.out(), as_on_terminal(testing::expected_banner())), kPrompt);
    // A blank line gives a new prompt, written before the next read.
    process.write("  \r");
    ASSERT_TRUE(process.wait_for_output(std::string(kPrompt) + "  \r\n" + std::string(kPrompt)));
    process.write("exit\r");
    EXPECT_EQ(process.wait(), 0);
    // The typed text is here through the terminal's own echo, which shows the Enter key as a
    // carriage return and a line feed.
    EXPECT_EQ(after_banner(process.out(), as_on_terminal(testing::expected_banner())),
              std::string(kPrompt) + "  \r\n" + std::string(kPrompt) + "exit\r\n");
    EXPECT_EQ(process.err(), "");
  }
}

TEST(TerminalConsole, TerminationSignalsAtThePromptRestoreTheTerminal) {
  const std::string file = settings_file({});
  for (const int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    Workspace workspace(&file);
    // Typed on the terminal, printed into a pipe: the terminal's mode can
    // still be read once the program is gone.
    auto options = on_terminal(workspace, "xterm-256color");
    // Replaces the full pseudo-terminal that on_terminal has set.
    options.terminal = Terminal::kPtyInput;
    Process process(options);
    ASSERT_TRUE(process.wait_for_output(kPrompt));
    process.write("abc");
    ASSERT_TRUE(process.wait_for_output(std::string(kPrompt) + "abc"));
    process.signal(number);
    // The process still ends by the signal, once the terminal is as it was.
    EXPECT_EQ(process.wait(), 128 + number);
    EXPECT_TRUE(process.out().ends_with(std::string(kPrompt) + "abc\x1b[?2004l\r\n"))
        << process.out();
    const auto mode = process.terminal_mode();
    ASSERT_TRUE(mode);
    const termios& initial = process.initial_terminal_mode();
    // The local flags hold line editing, echo and signal keys, which raw mode turns off; left that
    // way, the user's shell would seem dead.
    EXPECT_EQ(mode->c_lflag, initial.c_lflag);
    EXPECT_EQ(mode->c_iflag, initial.c_iflag);
    EXPECT_EQ(process.err(), "");
  }
}

TEST(TerminalConsole, HangUpAtThePromptEndsByTheHangUpSignal) {
  const std::string file = settings_file({});
  Workspace workspace(&file);
  Process process(on_terminal(workspace, "xterm-256color"));
  ASSERT_TRUE(process.wait_for_output(kPrompt));
  // The program leads the terminal's session, so the hang-up sends it SIGHUP;
  // its read sees the end of input too, which must not end it quietly.
  process.hang_up();
  // A quiet end, as after Ctrl-D, would give 0 here instead of 129.
  EXPECT_EQ(process.wait(), 128 + SIGHUP);
}

}  // namespace
}  // namespace corvexis::e2e
