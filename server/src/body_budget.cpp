/*
 * Hands out room for body bytes under a mutex and queues the coroutines that find too little. Room
 * given back goes to the front of the queue: the waiter is marked granted and its timer cancelled,
 * which wakes it inside take. BodyShare applies this to one request, with reserve before a read
 * and keep after it.
 */
#include "body_budget.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "nothrow.hpp"

namespace corvexis::server {

namespace net = boost::asio;

BodyBudget& BodyBudget::process() {
  static BodyBudget budget(kProcessBytes);
  return budget;
}

bool BodyBudget::try_take(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (bytes > limit_ - held_) {
    return false;
  }
  held_ += bytes;
  return true;
}

net::awaitable<bool> BodyBudget::take(std::size_t bytes) {
  auto waiter = std::make_shared<Waiter>(bytes, co_await net::this_coro::executor);
  {
    const std::lock_guard lock(mutex_);
    // Waiters before it go first.
    if (waiters_.empty() && bytes <= limit_ - held_) {
      held_ += bytes;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  for (;;) {
    co_await waiter->timer.async_wait(nothrow);
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    const std::lock_guard lock(mutex_);
    // Tested before cancellation: granted bytes are already counted in held_, so the caller must
    // learn that it owns them.
    if (waiter->granted) {
      co_return true;
    }
    if (state.cancelled() != net::cancellation_type::none) {
      // Once off the list, this waiter can no longer be granted room that nobody would give back.
      waiters_.remove(waiter);
      // Those behind it may fit now.
      grant_locked();
      co_return false;
    }
  }
}

void BodyBudget::give_back(std::size_t bytes) {
  if (bytes == 0) {
    return;
  }
  const std::lock_guard lock(mutex_);
  held_ -= bytes;
  grant_locked();
}

void BodyBudget::grant_locked() {
  // Stops at the first waiter that does not fit, so large requests are not overtaken. With a limit
  // of 100 and 70 held, a front waiter for 40 also holds up one behind it that wants 10.
  while (!waiters_.empty() && waiters_.front()->bytes <= limit_ - held_) {
    std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
    waiters_.pop_front();
    held_ += waiter->bytes;
    waiter->granted = true;
    // A timer is touched on its own executor only.
    net::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
}

std::size_t BodyBudget::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

net::awaitable<bool> BodyShare::reserve(std::size_t bytes) {
  // With 16,384 free bytes left, reserving 20,000 uses them all and asks the budget for 3,616.
  // Both reserved counts are overwritten here, so keep must settle one reservation before the
  // next.
  reserved_free_ = std::min(bytes, free_left_);
  free_left_ -= reserved_free_;
  reserved_taken_ = bytes - reserved_free_;
  if (reserved_taken_ == 0) {
    co_return true;
  }
  // Awaited apart, never inside a larger expression (g++ 12 miscompiles that).
  const bool taken = co_await budget_.take(reserved_taken_);
  if (!taken) {
    reserved_taken_ = 0;
  }
  co_return taken;
}

void BodyShare::keep(std::size_t bytes) {
  // The free share is used first.
  const std::size_t from_free = std::min(bytes, reserved_free_);
  // If only 10,000 of those 20,000 bytes arrive, 6,384 return to the free share and all 3,616 to
  // the budget.
  free_left_ += reserved_free_ - from_free;
  const std::size_t from_taken = std::min(bytes - from_free, reserved_taken_);
  taken_ += from_taken;
  budget_.give_back(reserved_taken_ - from_taken);
  reserved_free_ = 0;
  reserved_taken_ = 0;
}

}  // namespace corvexis::server
