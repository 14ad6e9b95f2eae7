#include "runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <system_error>

#include "processors.hpp"

namespace corvexis::cli {
namespace {

std::string system_error_text(const std::system_error& error) {
  if (error.code().category() == std::system_category() ||
      error.code().category() == std::generic_category()) {
    return os_error_text(error.code().value());
  }
  return error.what();
}

}  // namespace

std::size_t Runtime::default_workers() { return usable_processors(); }

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    workers = workers == 0 ? 1 : workers;
    for (std::size_t i = 0; i < workers; ++i) {
      // Each loop is run by one thread; other threads only hand work to it.
      runtime->contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      // A loop opens its event descriptors (epoll, eventfd, timerfd) with its
      // first timer or socket. Made here, they are open before anything
      // runs: the process holds a fixed count once it is up, and no loop is
      // ever made when descriptors have run out.
      boost::asio::steady_timer{*runtime->contexts_.back()};
      runtime->guards_.emplace_back(runtime->contexts_.back()->get_executor());
    }
    for (auto& context : runtime->contexts_) {
      runtime->workers_.emplace_back([context = context.get()] { context->run(); });
    }
  } catch (const boost::system::system_error& error) {
    return fail(os_error_text(error.code().value()));
  } catch (const std::system_error& error) {
    // The runtime's destructor joins the workers that did start.
    return fail(system_error_text(error));
  }
  return runtime;
}

Runtime::~Runtime() { shut_down(); }

std::vector<boost::asio::any_io_executor> Runtime::executors() {
  std::vector<boost::asio::any_io_executor> result;
  for (auto& context : contexts_) {
    result.push_back(context->get_executor());
  }
  return result;
}

void Runtime::shut_down() {
  guards_.clear();
  for (auto& context : contexts_) {
    context->stop();
  }
  for (auto& worker : workers_) {
    worker.join();
  }
  workers_.clear();
  // Pending handlers, suspended coroutines among them, are destroyed with the
  // contexts, on this thread, once no worker runs any more.
  contexts_.clear();
}

}  // namespace corvexis::cli
