#include "line_editor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "corvexis/support/text.hpp"
#include "output.hpp"
#include "plain_line.hpp"

namespace corvexis::cli {
namespace {

constexpr char kInterruptByte = 'i';
constexpr char kResizeByte = 'w';

// The write end of the self-pipe, for the signal handler.
volatile sig_atomic_t signal_write_fd = -1;

// The editor whose interactive read is in progress, for the line callback.
LineEditor* reading_editor = nullptr;

void on_signal(int signal_number) {
  const int saved_errno = errno;
  const char byte = signal_number == SIGINT ? kInterruptByte : kResizeByte;
  // A full pipe already holds a notification of the same kind or another;
  // either way the reader wakes up.
  [[maybe_unused]] const auto written = ::write(signal_write_fd, &byte, 1);
  errno = saved_errno;
}

// The editing library has nothing to offer on Tab.
char* no_completion(const char*, int) { return nullptr; }

Error system_error(int error_number) {
  const auto text = os_error_text(error_number);
  return Error{text, {text}};
}

}  // namespace

bool is_unsupported_terminal(const char* term) {
  if (term == nullptr) {
    return false;
  }
  for (const char* name : {"dumb", "cons25", "emacs"}) {
    if (::strcasecmp(term, name) == 0) {
      return true;
    }
  }
  return false;
}

std::string mark_invisible(std::string_view prompt) {
  std::string out;
  std::size_t i = 0;
  while (i < prompt.size()) {
    if (prompt[i] != '\x1b') {
      out += prompt[i++];
      continue;
    }
    // A control sequence runs from ESC [ to its final byte (@ to ~); any
    // other escape is ESC and the byte after it.
    std::size_t end = i + 1;
    if (end < prompt.size() && prompt[end] == '[') {
      ++end;
      while (end < prompt.size() && (prompt[end] < '@' || prompt[end] > '~')) {
        ++end;
      }
    }
    end = std::min(end + 1, prompt.size());
    out += '\001';
    out.append(prompt.substr(i, end - i));
    out += '\002';
    i = end;
  }
  return out;
}

Result<std::unique_ptr<LineEditor>> LineEditor::create() {
  std::unique_ptr<LineEditor> editor(new LineEditor());
  // The handlers go with interactive editing, whatever standard output is:
  // the library leaves the interrupt key to the terminal driver, so without
  // them Ctrl-C at the prompt would end the process.
  if (::isatty(STDIN_FILENO) == 1 && !is_unsupported_terminal(std::getenv("TERM"))) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return tl::unexpected(system_error(errno));
    }
    editor->signal_read_fd_ = fds[0];
    editor->signal_write_fd_ = fds[1];
    signal_write_fd = fds[1];

    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, &editor->previous_interrupt_) != 0) {
      return tl::unexpected(system_error(errno));
    }
    if (::sigaction(SIGWINCH, &action, &editor->previous_resize_) != 0) {
      const int error_number = errno;
      ::sigaction(SIGINT, &editor->previous_interrupt_, nullptr);
      return tl::unexpected(system_error(error_number));
    }
    editor->handlers_installed_ = true;
  }

  // The library must leave signals, the environment and history files alone:
  // our own handlers take the signals, and worker threads read the
  // environment.
  rl_readline_name = "corvexis";
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_change_environment = 0;
  rl_instream = stdin;
  rl_outstream = stdout;
  rl_completion_entry_function = no_completion;
  using_history();
  stifle_history(static_cast<int>(History::kCapacity));
  return editor;
}

LineEditor::~LineEditor() {
  if (handlers_installed_) {
    ::sigaction(SIGINT, &previous_interrupt_, nullptr);
    ::sigaction(SIGWINCH, &previous_resize_, nullptr);
  }
  signal_write_fd = -1;
  if (signal_read_fd_ >= 0) {
    ::close(signal_read_fd_);
    ::close(signal_write_fd_);
  }
  clear_history();
}

void LineEditor::add_history(std::string_view entry) {
  if (history_.add(entry)) {
    ::add_history(std::string(entry).c_str());
  }
}

ReadOutcome LineEditor::read_line(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) {
    return read_plain();
  }
  if (is_unsupported_terminal(std::getenv("TERM"))) {
    print_stdout(prompt);
    return read_plain();
  }
  return read_interactive(prompt);
}

ReadOutcome LineEditor::read_plain() {
  std::string raw;
  while (true) {
    const auto line_feed = pending_.find('\n', scanned_);
    if (line_feed != std::string::npos) {
      raw = pending_.substr(0, line_feed + 1);
      pending_.erase(0, line_feed + 1);
      scanned_ = 0;
      break;
    }
    scanned_ = pending_.size();
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {ReadStatus::kError, {}};
    }
    if (count == 0) {
      if (pending_.empty()) {
        return {ReadStatus::kEndOfInput, {}};
      }
      // The last line of the input has no line feed.
      raw = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
  if (!text::is_valid_utf8(raw)) {
    return {ReadStatus::kError, {}};
  }
  return {ReadStatus::kLine, finish_plain_line(raw)};
}

void LineEditor::drain_signals(bool& interrupted, bool& resized) {
  if (signal_read_fd_ < 0) {
    return;
  }
  char buffer[64];
  ssize_t count;
  while ((count = ::read(signal_read_fd_, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      interrupted = interrupted || buffer[i] == kInterruptByte;
      resized = resized || buffer[i] == kResizeByte;
    }
  }
}

void LineEditor::on_line(char* line) {
  LineEditor* editor = reading_editor;
  editor->done_ = true;
  if (line == nullptr) {
    editor->outcome_ = {ReadStatus::kEndOfInput, {}};
  } else {
    editor->outcome_ = {ReadStatus::kLine, line};
    std::free(line);
  }
  // Removing the handler here keeps the library from preparing the terminal
  // and showing the prompt again once this callback returns.
  rl_callback_handler_remove();
}

void LineEditor::save_terminal_mode() {
  terminal_saved_ = ::tcgetattr(STDIN_FILENO, &saved_terminal_) == 0;
}

void LineEditor::restore_terminal_mode() {
  if (terminal_saved_) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal_);
  }
}

ReadOutcome LineEditor::read_interactive(std::string_view prompt) {
  // The mode the user has: it comes back, exactly, when the read ends.
  save_terminal_mode();
  // A Ctrl-C or a resize that came during the last chat turn belongs to no
  // read.
  bool interrupted = false;
  bool resized = false;
  drain_signals(interrupted, resized);
  if (resized) {
    // Nothing is on screen yet, so the new size is only taken, not drawn.
    rl_reset_screen_size();
  }

  shown_prompt_ = mark_invisible(prompt);
  reading_editor = this;
  done_ = false;
  outcome_ = {};
  rl_callback_handler_install(shown_prompt_.c_str(), &LineEditor::on_line);

  // Leaves the library's line state clean and the terminal in its own mode.
  const auto abandon = [this] {
    rl_free_line_state();
    rl_callback_sigcleanup();
    rl_cleanup_after_signal();
    rl_callback_handler_remove();
    std::fflush(rl_outstream);
    restore_terminal_mode();
  };

  while (!done_) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_read_fd_, POLLIN, 0}};
    const nfds_t count = signal_read_fd_ >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      abandon();
      print_stdout("\n");
      return {ReadStatus::kError, {}};
    }
    if (count == 2 && fds[1].revents != 0) {
      interrupted = false;
      resized = false;
      drain_signals(interrupted, resized);
      if (interrupted) {
        abandon();
        print_stdout("\n");
        return {ReadStatus::kInterrupted, {}};
      }
      if (resized) {
        rl_resize_terminal();
      }
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      abandon();
      print_stdout("\n");
      return {ReadStatus::kError, {}};
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      rl_callback_read_char();
    }
  }
  std::fflush(rl_outstream);
  reading_editor = nullptr;
  // A chat turn runs in this mode, untouched: an interrupt key typed then is
  // taken by our handler and echoed by the terminal as usual.
  restore_terminal_mode();
  if (outcome_.status == ReadStatus::kLine && !text::is_valid_utf8(outcome_.line)) {
    return {ReadStatus::kError, {}};
  }
  return std::move(outcome_);
}

}  // namespace corvexis::cli
