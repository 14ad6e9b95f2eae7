#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace corvexis {

// Where the faults go that no caller can be told of: an exception that ends a
// connection's task, one that an HTTP/2 library callback must not let through,
// a handler's fault on a request whose client has gone. The program keeps no
// log and prints none of them; each is counted by its site and the last one
// kept, so that tests can see it happened.
enum class FaultSite : std::uint8_t {
  // A connection's task ended by an exception (of the protocol code, or of an
  // HTTP/1 request handler): that connection alone ends.
  kConnection,
  // An exception inside a callback of the HTTP/2 library, which fails the
  // callback and so ends the connection.
  kHttp2Callback,
  // A request handler's fault that does not reach the connection's task: an
  // HTTP/2 stream's, or one on a request whose client has already left.
  kRequestHandler,
};
inline constexpr std::size_t kFaultSites = 3;

// Whether the exception is the runtime cancelling a task (Asio's
// operation_aborted): a task abandoned on purpose, not a fault.
bool is_cancellation(const std::exception_ptr& fault) noexcept;

// The text of a fault: the system's text and number for a system error
// (os_error_text), else what the exception says, else "unknown exception".
std::string fault_text(const std::exception_ptr& fault);

// Records a fault at its site. A null exception and a cancellation are not
// faults and are not recorded. Safe from any thread: under a lock per site, a
// count and a copy of the exception pointer; nothing is done where no fault
// is reported.
void report_fault(FaultSite site, std::exception_ptr fault) noexcept;

// What has been recorded at a site since the process started. Nothing in the
// program reads it: it is there for tests.
struct FaultTally {
  std::uint64_t count = 0;
  // The last fault recorded there, or null.
  std::exception_ptr last;
};
FaultTally reported_faults(FaultSite site) noexcept;

}  // namespace corvexis
