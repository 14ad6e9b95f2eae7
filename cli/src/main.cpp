// The process entry: the runtime, the start-up order and the exit status.

#include <langinfo.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <clocale>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "cli.hpp"
#include "corvexis/config/config.hpp"
#include "corvexis/server/server.hpp"
#include "line_editor.hpp"
#include "output.hpp"
#include "runtime.hpp"
#include "server_task.hpp"
#include "socket_address.hpp"

namespace {

namespace cli = corvexis::cli;
namespace net = boost::asio;

constexpr const char* kConfigPath = "corvexis.toml";

// The server task: serves the API until the process ends, and reports the
// listener's failure itself without ending anything else. An exception that
// ends it is reported the same way by its completion, report_server_task_end.
net::awaitable<void> serve_api(net::ip::tcp::endpoint address,
                               corvexis::server::ServeOptions options,
                               std::vector<net::any_io_executor> loops) {
  const corvexis::Error error =
      co_await corvexis::server::run_server(address, std::move(options), std::move(loops));
  cli::print_stderr(cli::server_error_line(error.message));
}

// The line editor decodes typed text by the character-type locale; a locale
// that is not UTF-8 would turn every non-ASCII key into a meta key.
void use_utf8_character_types() {
  if (std::setlocale(LC_CTYPE, "") == nullptr ||
      std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
}

// Everything after loading the settings: the API when it is enabled, then the
// console in the foreground of this thread.
corvexis::Result<void> run_body(cli::Runtime& runtime) {
  const net::any_io_executor executor = runtime.executor();
  const corvexis::config::Config config = corvexis::config::get_config();
  if (config.server.api.enabled) {
    auto address = cli::parse_socket_address(config.server.api.bind_addr());
    if (!address) {
      return tl::unexpected(std::move(address.error()));
    }
    corvexis::server::ServeOptions options{.bearer_token = config.server.api.token};
    // The settings give both TLS files or neither.
    if (config.server.api.tls_cert && config.server.api.tls_key) {
      options.tls =
          corvexis::server::TlsFiles{*config.server.api.tls_cert, *config.server.api.tls_key};
    }
    net::co_spawn(executor, serve_api(*address, std::move(options), runtime.executors()),
                  cli::report_server_task_end);
  }
  return cli::run_cli(executor);
}

// Creates the runtime with the console's signals blocked in every worker
// thread (threads inherit the mask of the thread that starts them), so that
// those signals reach the console's thread only.
corvexis::Result<std::unique_ptr<cli::Runtime>> create_runtime() {
  const sigset_t blocked = cli::console_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto runtime = cli::Runtime::create(cli::Runtime::default_workers());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return runtime;
}

}  // namespace

int main() {
  // A write to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // No core dump may hold a conversation, whatever the system's core pattern
  // says: a process that is not dumpable writes none, to a file or to a pipe
  // (a core size limit of 0 holds for files only).
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  use_utf8_character_types();

  auto runtime = create_runtime();
  if (!runtime) {
    cli::print_stderr("Failed building the Runtime: " + runtime.error().message + "\n");
    return 101;
  }

  if (auto loaded = corvexis::config::load_config(kConfigPath); !loaded) {
    cli::print_stderr("\x1b[1;31mFailed to load config " + std::string(kConfigPath) + ": " +
                      loaded.error().message + "\x1b[0m\n");
    return 1;
  }

  const corvexis::Result<void> outcome = run_body(**runtime);
  // Cancels the server task, its connections and any API turn in flight.
  runtime->reset();

  if (!outcome) {
    cli::print_stderr(corvexis::render_report(outcome.error()));
    return 1;
  }
  return 0;
}
