#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvexis::cli {

// The server task's failure line: "Server error: " and the message, in bold
// red, on a line of its own.
std::string server_error_line(std::string_view message);

// The line that the end of the detached server task calls for: none when it
// ended by itself (it has printed its own failure) or was cancelled with the
// runtime; the failure line with the fault's text when an exception ended it.
std::optional<std::string> server_task_end_line(const std::exception_ptr& fault);

// The completion of the detached server task: writes that line, if any, to
// standard error, so that no fault of the task goes unseen.
void report_server_task_end(std::exception_ptr fault);

}  // namespace corvexis::cli
