#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "corvexis/support/error.hpp"

namespace corvexis::cli {

// The process's task runtime: one event loop (I/O context) per worker thread,
// so the handlers of one connection never hop between threads. The thread
// that creates it is not a worker.
class Runtime {
 public:
  // One worker per processor the process may use: its affinity mask, bounded
  // by its control group's CPU quota, at least one.
  static std::size_t default_workers();

  // Every loop's event descriptors are open when it returns. Fails with the
  // system's text when a loop, its descriptors or a thread cannot be made.
  static Result<std::unique_ptr<Runtime>> create(std::size_t workers);

  // Stops the workers, joins them, then drops every task still pending, so
  // background work is cancelled.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: start-up work and the console's chat turns run there.
  boost::asio::any_io_executor executor() { return contexts_.front()->get_executor(); }

  // Every loop, one per worker, for spreading connections over them.
  std::vector<boost::asio::any_io_executor> executors();

 private:
  Runtime() = default;
  void shut_down();

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> workers_;
};

}  // namespace corvexis::cli
