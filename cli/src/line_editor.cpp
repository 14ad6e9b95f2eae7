#include "line_editor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "corvexis/support/text.hpp"
#include "output.hpp"
#include "plain_line.hpp"

namespace corvexis::cli {
namespace {

// The byte that each signal writes into the self-pipe.
constexpr char kInterruptByte = 'i';
constexpr char kResizeByte = 'w';
constexpr char kSuspendByte = 'z';
constexpr char kTerminateByte = 't';
constexpr char kHangUpByte = 'h';

constexpr int kCtrlC = 0x03;
constexpr int kCtrlZ = 0x1a;

// The write end of the self-pipe, for the signal handler.
volatile sig_atomic_t signal_write_fd = -1;

// The editor whose interactive read is in progress, for the line callback.
LineEditor* reading_editor = nullptr;

char notice_byte(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return kInterruptByte;
    case SIGTSTP:
      return kSuspendByte;
    case SIGTERM:
      return kTerminateByte;
    case SIGHUP:
      return kHangUpByte;
    default:
      return kResizeByte;
  }
}

void on_signal(int signal_number) {
  const int saved_errno = errno;
  const char byte = notice_byte(signal_number);
  // A full pipe already holds a notification of the same kind or another;
  // either way the reader wakes up.
  [[maybe_unused]] const auto written = ::write(signal_write_fd, &byte, 1);
  errno = saved_errno;
}

// The library's raw mode keeps the terminal's signal keys: without this,
// Ctrl-\ at the prompt would end the process with SIGQUIT and Ctrl-Z would
// stop it with the terminal still raw. Here they reach the editor as keys.
void prepare_terminal(int meta_flag) {
  rl_prep_terminal(meta_flag);
  const int fd = ::fileno(rl_instream);
  termios mode{};
  if (::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ISIG) != 0) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    while (::tcsetattr(fd, TCSADRAIN, &mode) != 0 && errno == EINTR) {
    }
  }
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
    if (text::equals_ignoring_ascii_case(term, name)) {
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

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGINT, SIGWINCH, SIGTSTP, SIGTERM, SIGHUP}) {
    sigaddset(&set, signal_number);
  }
  return set;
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
  if (editor->handlers_installed_) {
    rl_prep_term_function = prepare_terminal;
    // The keys are bound once the user's key bindings are read, so that they
    // hold in every editing mode.
    rl_initialize();
    for (const Keymap keymap : {emacs_standard_keymap, vi_insertion_keymap, vi_movement_keymap}) {
      rl_bind_key_in_map(kCtrlC, &LineEditor::on_interrupt_key, keymap);
      rl_bind_key_in_map(kCtrlZ, &LineEditor::on_suspend_key, keymap);
    }
  }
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

LineEditor::Notices LineEditor::drain_signals() {
  Notices notices;
  if (signal_read_fd_ < 0) {
    return notices;
  }
  char buffer[64];
  ssize_t count;
  while ((count = ::read(signal_read_fd_, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < count; ++i) {
      switch (buffer[i]) {
        case kInterruptByte:
          notices.interrupted = true;
          break;
        case kResizeByte:
          notices.resized = true;
          break;
        case kSuspendByte:
          notices.suspended = true;
          break;
        case kTerminateByte:
          notices.ended_by = SIGTERM;
          break;
        case kHangUpByte:
          // A hang-up takes precedence: the terminal is gone.
          notices.ended_by = SIGHUP;
          break;
        default:
          break;
      }
    }
  }
  return notices;
}

int LineEditor::on_interrupt_key(int, int) {
  reading_editor->interrupt_key_ = true;
  return 0;
}

int LineEditor::on_suspend_key(int, int) {
  if (reading_editor->suspend_ignored_) {
    // As with the terminal's own suspend key, a process that ignores SIGTSTP
    // goes on.
    return rl_ding();
  }
  reading_editor->suspend();
  return 0;
}

void LineEditor::install_read_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (auto& handler : read_handlers_) {
    handler.installed = false;
    if (::sigaction(handler.signal_number, nullptr, &handler.previous) != 0 ||
        handler.previous.sa_handler == SIG_IGN) {
      continue;
    }
    handler.installed = ::sigaction(handler.signal_number, &action, nullptr) == 0;
  }
  suspend_ignored_ = !read_handlers_[0].installed;
}

void LineEditor::restore_read_handlers() {
  for (auto& handler : read_handlers_) {
    if (handler.installed) {
      ::sigaction(handler.signal_number, &handler.previous, nullptr);
      handler.installed = false;
    }
  }
}

void LineEditor::abandon_read() {
  rl_free_line_state();
  rl_callback_sigcleanup();
  rl_cleanup_after_signal();
  rl_callback_handler_remove();
  std::fflush(rl_outstream);
  restore_terminal_mode();
}

void LineEditor::suspend() {
  // The terminal as the user had it, bracketed paste off, while stopped.
  rl_cleanup_after_signal();
  std::fflush(rl_outstream);
  restore_terminal_mode();

  // The whole process group stops, as for the suspend key of the terminal.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stop, &ours);
  ::kill(0, SIGTSTP);
  // Here the process runs again: the stop took effect before kill returned.
  ::sigaction(SIGTSTP, &ours, nullptr);

  // The shell may have changed the mode meanwhile; the one found now is the
  // user's.
  save_terminal_mode();
  rl_reset_after_signal();
  // The shell has written its own lines since: the prompt and the line are
  // drawn again from the start of a line.
  std::fputs("\r", rl_outstream);
  rl_forced_update_display();
  std::fflush(rl_outstream);
}

void LineEditor::end_by(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  // Not reached: the default action of SIGTERM and SIGHUP ends the process.
  std::_Exit(128 + signal_number);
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
  const Notices before = drain_signals();
  if (before.resized || resize_pending_) {
    // Nothing is on screen yet, so the new size is only taken, not drawn.
    resize_pending_ = false;
    rl_reset_screen_size();
  }

  install_read_handlers();
  shown_prompt_ = mark_invisible(prompt);
  reading_editor = this;
  done_ = false;
  interrupt_key_ = false;
  outcome_ = {};
  rl_callback_handler_install(shown_prompt_.c_str(), &LineEditor::on_line);

  // Every way out of the read but a line ends the same: the user's mode, and
  // "\n" so that the next output starts on a fresh line.
  const auto end_read = [this](ReadStatus status) {
    abandon_read();
    restore_read_handlers();
    reading_editor = nullptr;
    print_stdout("\n");
    return ReadOutcome{status, {}};
  };

  while (!done_) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_read_fd_, POLLIN, 0}};
    const nfds_t count = signal_read_fd_ >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return end_read(ReadStatus::kError);
    }
    if (count == 2 && fds[1].revents != 0) {
      const Notices notices = drain_signals();
      if (notices.ended_by != 0) {
        abandon_read();
        // The terminal may be gone: nothing more is checked.
        (void)write_all(STDOUT_FILENO, "\n");
        end_by(notices.ended_by);
      }
      if (notices.interrupted) {
        return end_read(ReadStatus::kInterrupted);
      }
      if (notices.suspended && !suspend_ignored_) {
        suspend();
      }
      if (notices.resized) {
        rl_resize_terminal();
      }
    }
    if ((fds[0].revents & POLLNVAL) != 0) {
      return end_read(ReadStatus::kError);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      rl_callback_read_char();
      if (interrupt_key_) {
        return end_read(ReadStatus::kInterrupted);
      }
    }
  }
  std::fflush(rl_outstream);
  reading_editor = nullptr;
  // A chat turn runs in this mode, untouched: an interrupt key typed then is
  // taken by our handler and echoed by the terminal as usual.
  restore_terminal_mode();
  restore_read_handlers();
  // A signal that came as the read ended (a hang-up is seen by the reader as
  // the end of input first) still has its effect, now in the user's mode.
  const Notices after = drain_signals();
  resize_pending_ = after.resized;
  if (after.ended_by != 0) {
    end_by(after.ended_by);
  }
  if (after.suspended && !suspend_ignored_) {
    ::raise(SIGTSTP);
  }
  if (outcome_.status == ReadStatus::kLine && !text::is_valid_utf8(outcome_.line)) {
    return {ReadStatus::kError, {}};
  }
  return std::move(outcome_);
}

}  // namespace corvexis::cli
