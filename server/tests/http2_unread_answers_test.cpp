// Answers that an HTTP/2 client does not take: what a connection holds of
// them stays within its bound, streams whose answers find no room are reset
// with ENHANCE_YOUR_CALM and their turns abandoned, and a client that takes
// its answers gets every one of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "answer_budget.hpp"
#include "http2_exchange.hpp"
#include "http2_raw_client.hpp"
#include "http2_session.hpp"
#include "http2_test_client.hpp"
#include "nothrow.hpp"

namespace corvexis::server {
namespace {

namespace net = boost::asio;
using testing::abandon;
using testing::Http2RawClient;
using testing::Http2TestClient;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kAnswerBytes = 1 * kMiB;

// The size of each answer of `answer_body`.
std::size_t answer_bytes = kAnswerBytes;

// The stand-in for a chat turn. A body "hold" waits until the turn is
// abandoned; any other body is answered at once with `answer_bytes` bytes of
// its first byte, so that each stream's answer is its own.
net::awaitable<Response> answer_body(const Dispatch&, Request request) {
  co_await net::this_coro::throw_if_cancelled(false);
  std::string body;
  for (;;) {
    const BodyChunk chunk = co_await request.body();
    if (!chunk || chunk->empty()) {
      break;
    }
    body += *chunk;
  }
  if (body == "hold") {
    // Ends only when abandoned (or at once when it already was).
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() == net::cancellation_type::none) {
      net::steady_timer forever(co_await net::this_coro::executor,
                                net::steady_timer::time_point::max());
      co_await forever.async_wait(nothrow);
    }
    co_return Response{500, {{"content-length", "0"}}, {}};
  }
  std::string answer(answer_bytes, body.empty() ? '?' : body[0]);
  const std::string length = std::to_string(answer.size());
  co_return Response{200, {{"content-length", length}}, std::move(answer)};
}

std::string body_of(std::size_t index) {
  return std::string(1, static_cast<char>('a' + index % 26));
}

// Passes bytes both ways until nothing moves; the client takes what it is
// sent and, when it reads (Http2TestClient), opens its windows again.
template <class Client>
void settle(net::io_context& io, Client& client, Http2Session& session) {
  testing::exchange(io, client, session, 100'000);
}

struct UnreadFixture : ::testing::Test {
  net::io_context io;
  AnswerBudget budget{AnswerBudget::kProcessBytes};
  std::unique_ptr<Http2Session> session =
      std::make_unique<Http2Session>(io.get_executor(), answer_body, ApiAccess{}, budget);

  void SetUp() override {
    answer_bytes = kAnswerBytes;
    ASSERT_TRUE(session->start());
  }
  void TearDown() override {
    if (session) {
      abandon(io, *session);
    }
  }
};

// A client that keeps the default windows and never sends WINDOW_UPDATE.
void chat(Http2RawClient& client, std::int32_t stream_id, std::string_view body) {
  client.headers(stream_id,
                 Http2RawClient::request("POST", "/chat", {{"content-type", "application/json"}}),
                 false);
  client.data(stream_id, body, true);
}

using Http2AnswerBound = UnreadFixture;

TEST_F(Http2AnswerBound, AConnectionHoldsAtMostItsBoundAndGivesUpTheNewestStreams) {
  // 100 turns answered with 1 MiB each, then 100 that wait: 200 MiB would be
  // held for a client that takes 64 KiB of it.
  Http2RawClient client;
  constexpr std::int32_t kAnswered = 100;
  constexpr std::int32_t kWaiting = 100;
  for (std::int32_t i = 0; i < kAnswered + kWaiting; ++i) {
    chat(client, 1 + 2 * i, i < kAnswered ? body_of(static_cast<std::size_t>(i)) : "hold");
  }
  settle(io, client, *session);

  EXPECT_LE(session->unsent_answer_bytes(), ConnectionAnswers::kMaxBytes);
  EXPECT_LE(budget.held(), ConnectionAnswers::kMaxBytes);
  EXPECT_TRUE(client.received(NGHTTP2_GOAWAY).empty());
  std::size_t held = 0;
  std::size_t given_up = 0;
  for (std::int32_t i = 0; i < kAnswered + kWaiting; ++i) {
    const std::int32_t id = 1 + 2 * i;
    const bool answered = !client.received(NGHTTP2_HEADERS, id).empty();
    const auto resets = client.received(NGHTTP2_RST_STREAM, id);
    SCOPED_TRACE("stream " + std::to_string(id));
    // Each stream is either answered or reset, never both.
    ASSERT_NE(answered, !resets.empty());
    if (answered) {
      EXPECT_EQ(client.received(NGHTTP2_HEADERS, id).front().status, "200");
      EXPECT_LT(i, kAnswered);
      ++held;
    } else {
      EXPECT_EQ(resets.front().error_code, NGHTTP2_ENHANCE_YOUR_CALM);
      ++given_up;
    }
  }
  // The first answer whole, the rest within the bound.
  EXPECT_EQ(held, 1 + (ConnectionAnswers::kMaxBytes - kAnswerBytes) / kAnswerBytes);
  EXPECT_EQ(given_up, kAnswered + kWaiting - held);
  // Every waiting turn was newer than the first answer without room, and
  // would never end unless abandoned.
  EXPECT_EQ(session->running_tasks(), 0u);
  EXPECT_TRUE(session->wants_read());

  // Once the connection ends, the room it held in the budget goes back.
  abandon(io, *session);
  session.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(Http2AnswerBound, NoTurnStartsPastTheFreeShareUntilTheClientTakesItsAnswers) {
  // One answer of 2 MiB, past the free share, to a client that opens the
  // connection's window wide but reads the stream slowly, with WINDOW_UPDATEs
  // of 64 KiB.
  answer_bytes = 2 * kMiB;
  Http2RawClient client;
  client.frame(NGHTTP2_WINDOW_UPDATE, 0, 0, Http2RawClient::number(64 * kMiB));
  chat(client, 1, "a");
  settle(io, client, *session);
  ASSERT_EQ(client.received(NGHTTP2_HEADERS, 1).size(), 1u);
  ASSERT_GT(session->unsent_answer_bytes(), ConnectionAnswers::kFreeShareBytes);

  // A second turn waits, although the client could receive some of its
  // answer: the client has not taken the first one.
  chat(client, 3, "b");
  settle(io, client, *session);
  EXPECT_EQ(session->running_tasks(), 0u);
  EXPECT_TRUE(client.received(NGHTTP2_HEADERS, 3).empty());
  EXPECT_TRUE(client.received(NGHTTP2_RST_STREAM).empty());

  // Each answer as it arrives; its stream gets WINDOW_UPDATEs until it is
  // complete.
  std::map<std::int32_t, std::string> bodies;
  std::size_t seen = 0;
  for (int round = 0; round < 1000; ++round) {
    for (; seen < client.frames.size(); ++seen) {
      const auto& frame = client.frames[seen];
      if (frame.type == NGHTTP2_DATA) {
        bodies[frame.stream_id] += frame.data;
      }
    }
    if (bodies[1].size() == answer_bytes && bodies[3].size() == answer_bytes) {
      break;
    }
    for (const std::int32_t id : {1, 3}) {
      if (bodies[id].size() < answer_bytes) {
        client.frame(NGHTTP2_WINDOW_UPDATE, 0, id, Http2RawClient::number(64 * 1024));
      }
    }
    settle(io, client, *session);
  }
  const std::string& first = bodies[1];
  const std::string& second = bodies[3];
  EXPECT_EQ(first, std::string(answer_bytes, 'a'));
  EXPECT_EQ(second, std::string(answer_bytes, 'b'));
  EXPECT_TRUE(client.received(NGHTTP2_RST_STREAM).empty());
  EXPECT_EQ(session->unsent_answer_bytes(), 0u);
}

TEST_F(Http2AnswerBound, AClientThatReadsGetsEveryAnswerExact) {
  // 12 answers of 1 MiB at once, well past the free share, to a client that
  // takes them as they come.
  Http2TestClient client;
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < 12; ++i) {
    ids.push_back(
        client.request("POST", "/chat", {{"content-type", "application/json"}}, true, body_of(i)));
  }
  settle(io, client, *session);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(ids[i]));
    const Http2TestClient::Answer& answer = client.answers[ids[i]];
    EXPECT_EQ(answer.status, "200");
    EXPECT_TRUE(answer.ended);
    EXPECT_FALSE(answer.reset);
    EXPECT_EQ(answer.body, std::string(kAnswerBytes, body_of(i)[0]));
  }
  EXPECT_EQ(session->unsent_answer_bytes(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(Http2AnswerBudget, PastTheProcessBudgetOnlyTheFreeShareAndALoneAnswerAreKept) {
  net::io_context io;
  // Room for two answers beyond the free shares, for two connections.
  AnswerBudget budget(2 * kAnswerBytes);
  answer_bytes = kAnswerBytes;
  Http2Session first(io.get_executor(), answer_body, ApiAccess{}, budget);
  Http2Session second(io.get_executor(), answer_body, ApiAccess{}, budget);
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  Http2RawClient first_client;
  Http2RawClient second_client;
  for (std::int32_t i = 0; i < 8; ++i) {
    chat(first_client, 1 + 2 * i, body_of(static_cast<std::size_t>(i)));
  }
  settle(io, first_client, first);
  EXPECT_LE(budget.held(), 2 * kAnswerBytes);
  // The lone answer, then two from the budget.
  EXPECT_EQ(first_client.received(NGHTTP2_HEADERS).size(), 3u);
  EXPECT_EQ(first_client.received(NGHTTP2_RST_STREAM).size(), 5u);

  // The budget is spent: the other connection's first answer is kept, its
  // second finds no room.
  chat(second_client, 1, "x");
  chat(second_client, 3, "y");
  settle(io, second_client, second);
  EXPECT_EQ(second_client.received(NGHTTP2_HEADERS).size(), 1u);
  EXPECT_EQ(second_client.received(NGHTTP2_RST_STREAM).size(), 1u);
  EXPECT_LE(budget.held(), 2 * kAnswerBytes);

  for (Http2Session* session : {&first, &second}) {
    abandon(io, *session);
  }
}

}  // namespace
}  // namespace corvexis::server
