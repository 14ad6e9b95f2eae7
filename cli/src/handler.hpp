#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

#include "corvexis/support/error.hpp"

namespace corvexis::cli {

// One console chat turn: runs it on `executor`, waits for it and prints the
// reply with a closing line break. A failed turn comes back unchanged, with
// nothing printed.
Result<void> handle_line(boost::asio::any_io_executor executor, std::string_view line);

}  // namespace corvexis::cli
