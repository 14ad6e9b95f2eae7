#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace corvexis::server {

// The request body bytes that the whole process holds, past the share that
// each request may always hold. A reader takes room before it reads more body
// bytes and waits while there is none: its client waits, as TCP makes it,
// and nothing is refused. The room goes back when the request ends.
class BodyBudget {
 public:
  // What the process holds at most, beyond the free shares.
  static constexpr std::size_t kProcessBytes = 256 * 1024 * 1024;
  // What each request body may hold without taking room: an HTTP/1 request's
  // (one at a time per connection), and an HTTP/2 stream's (up to the stream
  // limit at a time per connection).
  static constexpr std::size_t kFreeShareBytes = 64 * 1024;
  static constexpr std::size_t kStreamFreeShareBytes = 16 * 1024;

  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of this process.
  static BodyBudget& process();

  // Waits until `bytes` fit and takes them; false when the waiting task was
  // cancelled first (nothing is taken then).
  boost::asio::awaitable<bool> take(std::size_t bytes);
  // Takes `bytes` when they fit now.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Waiter(std::size_t wanted, const boost::asio::any_io_executor& executor)
        : bytes(wanted), timer(executor, boost::asio::steady_timer::time_point::max()) {}
    std::size_t bytes;
    // Cancelled, on its own executor, once the bytes are granted.
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  // Grants the waiters, oldest first, that the room left can take, and
  // wakes them. Called with the lock held.
  void grant_locked();

  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::size_t held_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A request's room in a budget, given back when it goes.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget& budget, std::size_t free_bytes = BodyBudget::kFreeShareBytes)
      : budget_(budget), free_left_(free_bytes) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { give_back_all(); }

  // The body is no longer held: its room goes back now.
  void give_back_all() {
    budget_.give_back(taken_ + reserved_taken_);
    taken_ = 0;
    reserved_taken_ = 0;
  }

  // Makes room for `bytes` more before they are read: at once within the
  // free share, else from the budget, waiting while it has none. False when
  // the task was cancelled while it waited.
  boost::asio::awaitable<bool> reserve(std::size_t bytes);
  // `bytes` of what reserve made room for are held from now on; the rest of
  // that room goes back.
  void keep(std::size_t bytes);

 private:
  BodyBudget& budget_;
  std::size_t free_left_;
  // Taken from the budget: held bytes, and room reserved for a read.
  std::size_t taken_ = 0;
  std::size_t reserved_free_ = 0;
  std::size_t reserved_taken_ = 0;
};

}  // namespace corvexis::server
