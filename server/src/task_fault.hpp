#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <utility>

namespace corvexis::server {

// Tasks raced with operator|| hand over the exception that ended them as a
// value: the race ends at the first task that completes without one, so a task
// that throws would leave the others running and its fault would wait for
// them.

// The exception that ended a task without a result; null when it ended well.
inline boost::asio::awaitable<std::exception_ptr> fault_of(boost::asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace corvexis::server
