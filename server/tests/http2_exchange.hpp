#pragma once

// Drives an Http2Session fed by a test client, without sockets, and ends it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "http2_session.hpp"

namespace corvexis::server::testing {

// Passes bytes both ways, running the stream tasks, until nothing moves
// (within `max_rounds`: a client that reads a window at a time needs many).
template <class Client>
void exchange(boost::asio::io_context& io, Client& client, Http2Session& session,
              int max_rounds = 100) {
  for (int round = 0; round < max_rounds; ++round) {
    const std::string request = client.output();
    if (!request.empty()) {
      session.receive(
          std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    }
    // A loop that ran out of work stops until it is restarted.
    io.restart();
    const std::size_t ran = io.poll();
    std::string answer;
    ASSERT_TRUE(session.send(answer, 1 << 20));
    ASSERT_TRUE(client.input(answer));
    if (request.empty() && ran == 0 && answer.empty()) {
      return;
    }
  }
  FAIL() << "the exchange does not settle";
}

// Abandons the requests still being answered, as the connection does at its
// end, and runs their tasks to their end.
inline void abandon(boost::asio::io_context& io, Http2Session& session) {
  bool done = false;
  boost::asio::co_spawn(io, session.abandon_all(), [&done](std::exception_ptr) { done = true; });
  for (int round = 0; round < 100 && !done; ++round) {
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(done) << "the stream tasks do not end";
}

}  // namespace corvexis::server::testing
