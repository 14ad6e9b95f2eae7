#pragma once

#include <signal.h>
#include <termios.h>

#include <memory>
#include <string>
#include <string_view>

#include "corvexis/support/error.hpp"
#include "history.hpp"

namespace corvexis::cli {

enum class ReadStatus {
  kLine,         // a line was read
  kInterrupted,  // Ctrl-C at the prompt
  kEndOfInput,   // Ctrl-D on an empty line, or the end of piped input
  kError,        // any other failure of the editor or of the input
};

struct ReadOutcome {
  ReadStatus status = ReadStatus::kError;
  std::string line;
};

// True for the terminal types that get no line editing: dumb, cons25 and
// emacs, in any letter case. A missing TERM is supported.
bool is_unsupported_terminal(const char* term);

// The prompt as the editing library wants it: every escape sequence wrapped
// in \001 and \002, so it takes no screen columns.
std::string mark_invisible(std::string_view prompt);

// The signals that the editor takes while it reads from a terminal: SIGINT,
// SIGWINCH, SIGTSTP, SIGTERM and SIGHUP. Threads other than the console's
// keep them blocked, so that their handlers run on the thread that reads.
sigset_t console_signals();

// Reads the console's lines in one of three ways, chosen on every read: with
// interactive editing on a supported terminal, plainly after writing the
// prompt on an unsupported one, and plainly without a prompt from a pipe or
// file. Only one editor exists at a time.
class LineEditor {
 public:
  // On a supported terminal this installs the handlers for SIGINT and
  // SIGWINCH and their self-notification pipe; the error then carries the
  // system's text as message and as its one cause. Each interactive read
  // adds its own handlers for SIGTSTP, SIGTERM and SIGHUP, unless the
  // process ignores them.
  static Result<std::unique_ptr<LineEditor>> create();

  // Restores the previous signal handlers.
  ~LineEditor();

  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  ReadOutcome read_line(std::string_view prompt);

  // Adds to the history by its rules; the result is of no interest here.
  void add_history(std::string_view entry);

 private:
  LineEditor() = default;

  // What the signal handlers have noted since the last look.
  struct Notices {
    bool interrupted = false;
    bool resized = false;
    bool suspended = false;
    int ended_by = 0;  // SIGTERM or SIGHUP, or 0
  };

  ReadOutcome read_plain();
  ReadOutcome read_interactive(std::string_view prompt);
  Notices drain_signals();
  static void on_line(char* line);
  static int on_interrupt_key(int count, int key);
  static int on_suspend_key(int count, int key);
  // Leaves the library's line state clean and the terminal in the user's
  // mode, bracketed paste off.
  void abandon_read();
  // Stops the process group as the terminal's suspend key would, with the
  // user's mode in place meanwhile; on resume takes the terminal again and
  // draws the prompt and the line anew.
  void suspend();
  // Ends the process by `signal_number`, with its default action.
  [[noreturn]] static void end_by(int signal_number);
  void install_read_handlers();
  void restore_read_handlers();
  // The terminal's mode before a read, set back exactly once the read ends,
  // so that a chat turn runs in the user's own mode.
  void save_terminal_mode();
  void restore_terminal_mode();

  History history_;
  bool handlers_installed_ = false;
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_resize_ {};
  // The handlers that one interactive read puts in place, and the ones they
  // replace; a signal that the process ignores stays ignored.
  struct ReadHandler {
    int signal_number;
    bool installed = false;
    struct sigaction previous {};
  };
  ReadHandler read_handlers_[3] = {{SIGTSTP}, {SIGTERM}, {SIGHUP}};
  bool suspend_ignored_ = false;
  int signal_read_fd_ = -1;
  int signal_write_fd_ = -1;
  // Bytes read from a pipe beyond the current line, and how far they were
  // already searched for a line feed.
  std::string pending_;
  std::size_t scanned_ = 0;
  // The state of one interactive read, filled by the line callback.
  std::string shown_prompt_;
  bool terminal_saved_ = false;
  termios saved_terminal_ {};
  bool done_ = false;
  bool interrupt_key_ = false;
  bool resize_pending_ = false;
  ReadOutcome outcome_;
};

}  // namespace corvexis::cli
