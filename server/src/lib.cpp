#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "api_access.hpp"
#include "connection.hpp"
#include "corvexis/server/server.hpp"
#include "corvexis/support/faults.hpp"
#include "listener.hpp"
#include "nothrow.hpp"
#include "tls_context.hpp"

namespace corvexis::server {
namespace {

// An accept failure caused by the one connection, not by the server.
bool is_connection_error(const boost::system::error_code& ec) {
  const int value = ec.value();
  return ec.category() == boost::system::system_category() &&
         (value == ECONNREFUSED || value == ECONNRESET || value == ECONNABORTED);
}

}  // namespace

boost::asio::awaitable<Error> run_server(boost::asio::ip::tcp::endpoint address,
                                         ServeOptions options,
                                         std::vector<boost::asio::any_io_executor> loops) {
  // The route table and the cross-origin policy are constants of the router,
  // shared by every connection without locks. Of the token, only its digest
  // is kept, and each connection has its own copy.
  const ApiAccess access = options.bearer_token ? ApiAccess(*options.bearer_token) : ApiAccess();
  options.bearer_token.reset();
  const auto executor = co_await boost::asio::this_coro::executor;
  // The TLS files are read once, before the port opens: a fault in them
  // keeps the API closed, as a port in use does.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  if (options.tls) {
    auto made = make_tls_context(*options.tls);
    if (!made) {
      co_return made.error();
    }
    tls_context = std::move(*made);
  }
  auto listener = open_listener(executor, address);
  if (!listener) {
    co_return listener.error();
  }
  boost::asio::ip::tcp::acceptor& acceptor = *listener;
  boost::asio::steady_timer pause(executor);
  std::size_t next_loop = 0;
  for (;;) {
    // A connection's task and the tasks of its HTTP/2 streams never run at the
    // same time: a single-threaded loop, or else a strand of its own.
    boost::asio::any_io_executor connection_executor;
    if (loops.empty()) {
      connection_executor = boost::asio::make_strand(executor);
    } else {
      connection_executor = loops[next_loop++ % loops.size()];
    }
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor, nothrow);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) {
        // The server task itself is being cancelled.
        throw boost::system::system_error(ec);
      }
      if (!is_connection_error(ec)) {
        // Most likely out of descriptors: give the process time to free some.
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(nothrow);
      }
      continue;
    }
    // A fault in serving the connection ends that connection alone, inside
    // serve_connection, which records it: no exception should reach this
    // completion, and one that does is recorded the same way.
    const auto observe = [](std::exception_ptr fault) {
      report_fault(FaultSite::kConnection, std::move(fault));
    };
    if (tls_context) {
      boost::asio::co_spawn(connection_executor,
                            serve_tls_connection(std::move(socket), tls_context, answer, access),
                            observe);
    } else {
      boost::asio::co_spawn(connection_executor,
                            serve_connection(std::move(socket), answer, access), observe);
    }
  }
}

}  // namespace corvexis::server
