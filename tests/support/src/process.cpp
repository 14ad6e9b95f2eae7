#include "corvexis/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace corvexis::testing {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The child's environment: ours, minus `unset`, plus `env`.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> result;
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  const auto overridden = [&](std::string_view name) {
    for (const auto& u : options.unset) {
      if (u == name) {
        return true;
      }
    }
    for (const auto& e : options.env) {
      if (name_of(e) == name) {
        return true;
      }
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(name_of(*e))) {
      result.emplace_back(*e);
    }
  }
  for (const auto& e : options.env) {
    result.push_back(e);
  }
  return result;
}

// The exit status as Process::wait reports it.
int status_number(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the forked child: starts the program as a job of its own in the
// foreground of the terminal, writes its process id to `report`, then waits
// for it and ends as it ended (a signal as 128 plus its number, with the
// core-dump flag lost). Never returns.
[[noreturn]] void run_as_job(char* const* argv, char* const* envp, int report) {
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    // Taking the terminal from the background would stop this process.
    ::signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(STDIN_FILENO, getpid());
    ::signal(SIGTTOU, SIG_DFL);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  if (job < 0) {
    _exit(126);
  }
  // Either side may come first; both set the group.
  setpgid(job, job);
  [[maybe_unused]] const auto written = ::write(report, &job, sizeof job);
  close(report);
  int status = 0;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(status_number(status));
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/corvexis-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw_errno("mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write_file(std::string_view name, std::string_view content) const {
  std::ofstream file(path_ + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + std::string(name));
  }
}

Process::Process(const ProcessOptions& options)
    : pty_(options.terminal == Terminal::kPty),
      pty_input_(options.terminal == Terminal::kPtyInput) {
  // Input to a child that has already ended fails with EPIPE, and the test
  // goes on, instead of ending with SIGPIPE.
  static const bool pipes_fail_quietly = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipes_fail_quietly;
  // Everything the child needs is prepared before fork.
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  auto env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw_errno("pipe2");
  }
  int job_pipe[2] = {-1, -1};
  if (options.job_control && (!pty_ || pipe2(job_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("job control needs a pseudo-terminal and a pipe");
  }
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  if (pty_ || pty_input_) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      throw_errno("openpty");
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave, &initial_terminal_mode_);
  }
  if (!pty_ && ((!pty_input_ && pipe2(in_pipe, O_CLOEXEC) != 0) ||
                pipe2(out_pipe, O_CLOEXEC) != 0)) {
    throw_errno("pipe2");
  }
  if (!pty_ && options.stdout_closed) {
    // Closed before the child starts, so that its first write already finds
    // no reader.
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  pid_ = fork();
  if (pid_ < 0) {
    throw_errno("fork");
  }
  if (pid_ == 0) {
    if (pty_) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, STDIN_FILENO);
      dup2(slave, STDOUT_FILENO);
    } else if (pty_input_) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
    } else {
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    // The program starts as from an interactive shell, whatever the test
    // runner ignores or blocks (a background job ignores SIGINT and SIGQUIT,
    // nohup ignores SIGHUP).
    for (const int number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) {
      ::signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      _exit(126);
    }
    if (options.allow_core) {
      rlimit limit{};
      getrlimit(RLIMIT_CORE, &limit);
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_CORE, &limit);
    }
    if (options.job_control) {
      close(job_pipe[0]);
      run_as_job(argv.data(), envp.data(), job_pipe[1]);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  leader_ = pid_;
  if (options.job_control) {
    close(job_pipe[1]);
    pid_t job = -1;
    // The session leader reports at once, or ends and closes the pipe.
    const auto n = ::read(job_pipe[0], &job, sizeof job);
    close(job_pipe[0]);
    if (n != static_cast<ssize_t>(sizeof job)) {
      kill(leader_, SIGKILL);
      waitpid(leader_, nullptr, 0);
      throw std::runtime_error("the job did not start");
    }
    pid_ = job;
  }
  close(err_pipe[1]);
  err_fd_ = err_pipe[0];
  if (pty_) {
    close(slave);
    in_fd_ = out_fd_ = master;
  } else if (pty_input_) {
    close(slave);
    close(out_pipe[1]);
    in_fd_ = master;
    out_fd_ = out_pipe[0];
  } else {
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
  }
  set_nonblocking(in_fd_);
  if (out_fd_ >= 0) {
    set_nonblocking(out_fd_);
  }
  set_nonblocking(err_fd_);
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    kill(leader_, SIGKILL);
    int status;
    waitpid(leader_, &status, 0);
  }
  if (in_fd_ >= 0 && in_fd_ != out_fd_) {
    close(in_fd_);
  }
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void Process::write(std::string_view bytes) {
  pending_ += bytes;
  flush_input();
}

void Process::close_input() {
  close_input_ = true;
  flush_input();
}

void Process::close_output() {
  if (!pty_ && out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

void Process::hang_up() {
  if (pty_ && out_fd_ >= 0) {
    close(out_fd_);
    in_fd_ = out_fd_ = -1;
  } else if (pty_input_ && in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

std::optional<termios> Process::terminal_mode() const {
  // Mode requests on a terminal's master side act on the terminal itself.
  const int master = pty_ ? out_fd_ : pty_input_ ? in_fd_ : -1;
  termios mode{};
  if (master < 0 || tcgetattr(master, &mode) != 0) {
    return std::nullopt;
  }
  return mode;
}

void Process::flush_input() {
  while (!pending_.empty() && in_fd_ >= 0) {
    const auto n = ::write(in_fd_, pending_.data(), pending_.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        pending_.clear();  // the child is gone or closed its input
      }
      break;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  if (pending_.empty() && close_input_ && !pty_ && in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

template <class Done>
bool Process::pump(std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    flush_input();
    pollfd fds[3];
    nfds_t count = 0;
    int* owners[3];
    if (out_fd_ >= 0) {
      fds[count] = {out_fd_, POLLIN, 0};
      if (!pending_.empty()) {
        fds[count].events |= POLLOUT;
      }
      owners[count++] = &out_fd_;
    }
    if (err_fd_ >= 0) {
      fds[count] = {err_fd_, POLLIN, 0};
      owners[count++] = &err_fd_;
    }
    if (!pty_ && in_fd_ >= 0 && !pending_.empty()) {
      fds[count] = {in_fd_, POLLOUT, 0};
      owners[count++] = &in_fd_;
    }
    if (count == 0) {
      return done();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return done();
    }
    if (poll(fds, count, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_errno("poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      int& fd = *owners[i];
      if (fds[i].revents == 0 || (&fd == &in_fd_ && !pty_)) {
        continue;
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[65536];
      const auto n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (&fd == &err_fd_ ? err_ : out_).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of stream; a terminal master reports EIO once the child is gone.
        close(fd);
        if (pty_ && &fd == &out_fd_) {
          in_fd_ = -1;
        }
        fd = -1;
      }
    }
  }
  return true;
}

bool Process::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  return pump(std::chrono::steady_clock::now() + timeout,
              [&] { return out_.find(needle) != std::string::npos; });
}

bool Process::wait_for_error(std::string_view needle, std::chrono::milliseconds timeout) {
  return pump(std::chrono::steady_clock::now() + timeout,
              [&] { return err_.find(needle) != std::string::npos; });
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A terminal's master stays readable until the child is gone, so the child's
  // exit is checked between reads.
  const auto exited = [&] {
    if (status_) {
      return true;
    }
    int status;
    if (waitpid(leader_, &status, WNOHANG) == leader_) {
      status_ = status_number(status);
      dumped_core_ = WIFSIGNALED(status) && WCOREDUMP(status);
      return true;
    }
    return false;
  };
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      kill(leader_, SIGKILL);
      int status;
      waitpid(leader_, &status, 0);
      status_ = -1;
      return std::nullopt;
    }
    pump(std::min(deadline, std::chrono::steady_clock::now() + 20ms), [] { return false; });
  }
  // Collect what is still buffered in the streams.
  pump(std::chrono::steady_clock::now() + 2s, [] { return false; });
  return status_;
}

void Process::signal(int number) const { kill(pid_, number); }

bool Process::wait_for_stopped(bool stopped, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The state field follows the command name, which ends at the last ')'.
  const auto is_stopped = [this] {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
  };
  while (is_stopped() != stopped) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    pump(std::min(deadline, std::chrono::steady_clock::now() + 20ms), [] { return false; });
  }
  return true;
}

RunResult run(const ProcessOptions& options, std::string_view input,
              std::chrono::milliseconds timeout) {
  Process process(options);
  process.write(input);
  process.close_input();
  const auto status = process.wait(timeout);
  return RunResult{status.value_or(-1), process.out(), process.err()};
}

}  // namespace corvexis::testing
