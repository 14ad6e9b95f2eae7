#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvexis::server {

// The completion token of every awaited operation of the server: errors come
// back as values (`auto [ec, n] = co_await ...`), never as exceptions.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace corvexis::server
