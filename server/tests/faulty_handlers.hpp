#pragma once

// Stand-ins for the request handler that fail, for the tests of what becomes
// of a handler's fault.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "nothrow.hpp"
#include "router.hpp"

namespace corvexis::server::testing {

// Fails before it has looked at the request.
inline boost::asio::awaitable<Response> throw_at_once(const Dispatch&, Request) {
  throw std::runtime_error("handler fault");
  co_return Response{};
}

// Takes the whole body, waits until the request is abandoned, then fails: the
// fault has no client left to end.
inline boost::asio::awaitable<Response> throw_once_abandoned(const Dispatch&, Request request) {
  namespace net = boost::asio;
  // The cancellation is waited for here, never thrown.
  co_await net::this_coro::throw_if_cancelled(false);
  for (;;) {
    const BodyChunk chunk = co_await request.body();
    if (!chunk || chunk->empty()) {
      break;
    }
  }
  const net::cancellation_state state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() == net::cancellation_type::none) {
    // Woken when the request is abandoned.
    net::steady_timer forever(co_await net::this_coro::executor,
                              net::steady_timer::time_point::max());
    co_await forever.async_wait(nothrow);
  }
  throw std::runtime_error("fault of an abandoned answer");
}

}  // namespace corvexis::server::testing
