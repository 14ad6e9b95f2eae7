#include "handler.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "corvexis/cognition/handle_input.hpp"
#include "output.hpp"
#include "visible_controls.hpp"

namespace corvexis::cli {

Result<void> handle_line(boost::asio::any_io_executor executor, std::string_view line) {
  // The turn runs on the worker threads like an API turn; this thread only
  // waits for its outcome.
  auto turn = boost::asio::co_spawn(executor, cognition::handle_input(std::string(line)),
                                    boost::asio::use_future);
  Result<std::string> reply = turn.get();
  if (!reply) {
    return tl::unexpected(std::move(reply.error()));
  }
  reply->push_back('\n');
  // On a terminal the reply's control characters are shown, not obeyed; into
  // a pipe or a file it goes byte for byte.
  if (::isatty(STDOUT_FILENO) == 1) {
    print_stdout(show_controls(*reply));
  } else {
    print_stdout(*reply);
  }
  return {};
}

}  // namespace corvexis::cli
