#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "corvexis/support/error.hpp"

namespace corvexis::cli {

// The console: sets up the line editor, prints the banner and answers one
// line at a time until the user ends it. Chat turns run on `executor` while
// the calling thread waits for them. Returns an error when the editor cannot
// be set up or a chat turn fails.
Result<void> run_cli(boost::asio::any_io_executor executor);

}  // namespace corvexis::cli
