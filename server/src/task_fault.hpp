#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>

namespace corvexis::server {

// Tasks raced with operator|| hand over the exception that ended them as a
// value: the race ends at the first task that completes without one, so a task
// that throws would leave the others running (a read of the socket until the
// client leaves) and its fault would wait for them.

// The result of a task, or the exception that ended it.
template <class T>
using Caught = std::variant<T, std::exception_ptr>;

template <class T>
boost::asio::awaitable<Caught<T>> catch_fault(boost::asio::awaitable<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
}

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
