#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvexis::testing {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  void write_file(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

enum class Terminal {
  kNone,      // standard input and output are pipes
  kPty,       // standard input and output are a pseudo-terminal (80x24)
  kPtyInput,  // standard input is a pseudo-terminal (80x24), standard output a pipe
};

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;                  // empty: the test's own
  std::vector<std::string> env;     // "NAME=value" entries set on top of the test's environment
  std::vector<std::string> unset;   // names removed from the environment
  Terminal terminal = Terminal::kNone;
  bool stdout_closed = false;       // standard output is a pipe whose reader has gone
  // With a pseudo-terminal: the program runs as a job in a process group of
  // its own, in the foreground of the terminal, under a session leader that
  // waits for it, as under a shell. Only then does SIGTSTP stop it.
  bool job_control = false;
  // The child may write a core file: its soft limit is raised to the hard one.
  bool allow_core = false;
};

// A child process whose output is collected while the test waits on it.
// Standard error is always a pipe of its own.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The program's process (with job_control, not its session leader).
  pid_t pid() const { return pid_; }

  // Queues bytes for standard input (or the terminal); they are written while
  // the test waits.
  void write(std::string_view bytes);
  // Closes standard input once the queued bytes are written (pipes only).
  void close_input();
  // Closes the reading end of a standard output pipe, so that the child's next
  // write to it fails.
  void close_output();
  // Closes the pseudo-terminal's master side: the terminal hangs up.
  void hang_up();

  // The pseudo-terminal's mode as the child sees it, while the test holds the
  // terminal (with pty_input: to the end, even after the child is gone).
  std::optional<termios> terminal_mode() const;
  // The pseudo-terminal's mode before the child started.
  const termios& initial_terminal_mode() const { return initial_terminal_mode_; }

  // Waits until standard output (the terminal) has shown `needle` since the
  // start, or the deadline passes. Returns whether it appeared.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout = 10s);
  bool wait_for_error(std::string_view needle, std::chrono::milliseconds timeout = 10s);

  // Waits for the child to end, collecting all output. Returns its exit
  // status, 128 + the signal number if a signal ended it, or nothing when the
  // deadline passed (the child is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = 20s);

  void signal(int number) const;

  // Waits until the program is stopped (true) or runs (false), collecting its
  // output meanwhile. Returns whether it came to that state before the
  // deadline.
  bool wait_for_stopped(bool stopped, std::chrono::milliseconds timeout = 10s);

  // Whether a signal ended the program with a core dump (after wait).
  bool dumped_core() const { return dumped_core_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Moves bytes until `done` holds, the child's streams close, or the deadline.
  template <class Done>
  bool pump(std::chrono::steady_clock::time_point deadline, Done done);
  void flush_input();

  pid_t pid_ = -1;
  pid_t leader_ = -1;  // the child that this process waits for
  int in_fd_ = -1;   // pipe or terminal master (then equal to out_fd_)
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool pty_ = false;        // standard output is the terminal
  bool pty_input_ = false;  // only standard input is the terminal
  termios initial_terminal_mode_{};
  bool close_input_ = false;
  std::string pending_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  bool dumped_core_ = false;
};

struct RunResult {
  int status = -1;  // as Process::wait; -1 when it timed out
  std::string out;
  std::string err;
};

// Starts the program with `input` on standard input (then closed) and waits
// for it to end.
RunResult run(const ProcessOptions& options, std::string_view input = {},
              std::chrono::milliseconds timeout = 20s);

}  // namespace corvexis::testing
