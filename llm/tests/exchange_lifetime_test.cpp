// How an exchange ends: abandoned at every stage, abandoned while its answer
// arrives, on a pool of threads; what it leaves behind in descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvexis/llm/ollama_client.hpp"
#include "corvexis/testing/fake_ollama.hpp"
#include "corvexis/testing/poll.hpp"
#include "exchange.hpp"

namespace corvexis::llm {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using testing::Answer;
using testing::FakeOllama;

constexpr auto kDeadline = std::chrono::seconds(30);
// How long a test's event loop may run at most, whatever it waits for: a
// guard against a hang, not a deadline. A loop ends as soon as its work has,
// and the steps of one test together may take longer than one wait's
// deadline on a loaded machine.
constexpr auto kRunLimit = std::chrono::minutes(5);
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

const std::vector<ChatMessage> kMessages = {{Role::kSystem, "Helpful assistant"},
                                            {Role::kUser, "hi"}};

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Polls `condition` until it holds or the deadline passes. The conditions
// read the kernel's tables, which is slow while other tests make thousands
// of sockets: a loop that only yielded would take a processor from them.
template <class Condition>
bool eventually(Condition condition) {
  return testing::poll_until(condition, kDeadline);
}

// A loopback listener whose accept queue is full: connections to it stay in
// the middle of their handshake.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener_, 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Two handshakes fill a queue of length zero; a few more to be sure.
    for (int i = 0; i < 4; ++i) {
      int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(filler);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) {
      close(fd);
    }
    close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Handshakes to this listener that this process has under way (a socket
  // that is still connecting has no peer to ask for). Other processes'
  // sockets are left out by their inodes. The kernel's table is read while
  // sockets come and go, which may show a row twice or skip one: rows count
  // once by inode, and the most of three reads counts.
  std::size_t connecting() const {
    std::set<std::string> mine;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
      if (target.starts_with("socket:[")) {
        mine.insert(target.substr(8, target.size() - 9));
      }
    }
    char remote_port[8];
    std::snprintf(remote_port, sizeof remote_port, ":%04X", port_);
    std::size_t most = 0;
    for (int read = 0; read < 3; ++read) {
      std::ifstream table("/proc/net/tcp");
      std::string line;
      std::getline(table, line);
      std::set<std::string> seen;
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (remote.ends_with(remote_port) && state == "02" && mine.count(inode) != 0) {
          seen.insert(inode);  // SYN_SENT
        }
      }
      most = std::max(most, seen.size());
    }
    return most;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// One exchange on `io` that the test can abandon.
struct Abandonable {
  explicit Abandonable(net::io_context& io, std::string base_url)
      : abandon(io, net::steady_timer::time_point::max()) {
    net::co_spawn(
        io,
        [this, base_url]() -> net::awaitable<void> {
          auto client = OllamaClient::create(base_url, "m");
          auto outcome = co_await (client->send_chat(kMessages) || abandon.async_wait(nothrow));
          if (outcome.index() == 0) {
            auto& result = std::get<0>(outcome);
            reply = result ? result->reply_text().value_or("") : result.error().message;
          }
          done.set_value();
        },
        net::detached);
  }
  net::steady_timer abandon;
  std::optional<std::string> reply;  // unset when abandoned
  std::promise<void> done;
};

Answer held_answer() {
  Answer answer = testing::chat_answer("Hello");
  answer.hold_until_released = true;
  return answer;
}

// Runs one exchange to completion so that libcurl's one-time set-up is done
// before descriptors are counted.
void warm_up() {
  FakeOllama server;
  net::io_context io;
  Abandonable exchange(io, server.base_url());
  io.run_for(kRunLimit);
}

// Every test runs with plain http addresses served without curl, and with
// curl serving every exchange.
class ExchangeLifetime : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::use_curl_only(GetParam()); }
  void TearDown() override { detail::use_curl_only(false); }
};

TEST_P(ExchangeLifetime, AbandoningAtEveryStageClosesTheConnectionAndLeaksNothing) {
  warm_up();
  const std::size_t idle = open_descriptors();
  struct Stage {
    std::string_view name;
    Answer answer;
  };
  Answer mid_answer = testing::chat_answer("Hello, this answer stops half-way");
  mid_answer.pause_after = 10;
  const Stage stages[] = {{"waiting for the answer", held_answer()},
                          {"in the middle of the answer", mid_answer}};
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    FakeOllama server;
    server.enqueue(stage.answer);
    const std::size_t with_server = open_descriptors();
    {
      net::io_context io;
      Abandonable exchange(io, server.base_url());
      auto running = std::async(std::launch::async, [&] { io.run_for(kRunLimit); });
      ASSERT_TRUE(server.wait_for_requests(1));
      net::post(io, [&] { exchange.abandon.cancel(); });
      EXPECT_TRUE(server.wait_for_client_closes(1));
      running.wait();
      EXPECT_FALSE(exchange.reply.has_value());
    }
    // The fake server closes its end of the connection just after it counts
    // the close.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == with_server; }))
        << open_descriptors() << " open, " << with_server << " before";
  }
  {
    SCOPED_TRACE("connecting");
    FullListener listener;
    // A filler that is still connecting shows that the queue is full.
    ASSERT_TRUE(eventually([&] { return listener.connecting() > 0; }));
    const std::size_t with_listener = open_descriptors();
    const std::size_t stuck = listener.connecting();
    {
      net::io_context io;
      Abandonable exchange(io, listener.base_url());
      auto running = std::async(std::launch::async, [&] { io.run_for(kRunLimit); });
      ASSERT_TRUE(eventually([&] { return listener.connecting() > stuck; }));
      net::post(io, [&] { exchange.abandon.cancel(); });
      running.wait();
      EXPECT_FALSE(exchange.reply.has_value());
      // The kernel's table is read while other sockets come and go.
      EXPECT_TRUE(eventually([&] { return listener.connecting() == stuck; }))
          << listener.connecting() << " connecting, " << stuck << " before";
    }
    EXPECT_EQ(open_descriptors(), with_listener);
  }
  EXPECT_EQ(open_descriptors(), idle);
}

// The identity of an open descriptor.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return {0, 0};
  }
  return {status.st_dev, status.st_ino};
}

TEST_P(ExchangeLifetime, ANumberThatCurlClosedIsNeverTouchedAgain) {
  warm_up();
  FakeOllama server;
  server.enqueue(held_answer());
  FullListener listener;
  net::io_context io;
  // The first exchange keeps the shared machinery alive throughout.
  Abandonable keeper(io, server.base_url());
  auto running = std::async(std::launch::async, [&] { io.run_for(kRunLimit); });
  ASSERT_TRUE(server.wait_for_requests(1));

  // An exchange abandoned before its connection is made: curl closes that
  // socket by itself.
  ASSERT_TRUE(eventually([&] { return listener.connecting() > 0; }));
  const std::size_t stuck = listener.connecting();
  Abandonable connecting(io, listener.base_url());
  ASSERT_TRUE(eventually([&] { return listener.connecting() > stuck; }));
  net::post(io, [&] { connecting.abandon.cancel(); });
  ASSERT_EQ(connecting.done.get_future().wait_for(kDeadline), std::future_status::ready);

  // The kernel hands the freed numbers out again, here to this test.
  std::vector<std::pair<int, std::pair<dev_t, ino_t>>> mine;
  for (int i = 0; i < 8; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    mine.emplace_back(pair[0], identity(pair[0]));
    mine.emplace_back(pair[1], identity(pair[1]));
  }
  // Another exchange comes and goes, then the first one ends and with it
  // the machinery.
  {
    Abandonable another(io, server.base_url());
    ASSERT_EQ(another.done.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(another.reply, "Hello");
  }
  server.release();
  running.wait();
  EXPECT_EQ(keeper.reply, "Hello");
  for (const auto& [fd, id] : mine) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(identity(fd), id);
    close(fd);
  }
}

TEST_P(ExchangeLifetime, CancellationRacingCompletionOnAPoolOfThreads) {
  constexpr int kRounds = 40;
  constexpr int kPerRound = 50;
  FakeOllama server;
  // Its answers never go out: a caller of it can only abandon its turn, so
  // every round has one abandonment whatever the timing.
  FakeOllama silent;
  silent.set_handler([](const testing::ReceivedRequest&) { return held_answer(); });
  net::io_context io(2);
  std::atomic<int> answered = 0;
  std::atomic<int> abandoned = 0;
  std::atomic<int> finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i <= kPerRound; ++i) {
      // Each caller on a strand of its own, as a connection's handler is;
      // the abandonment lands anywhere from before the request to after the
      // answer.
      auto strand = net::make_strand(io);
      net::co_spawn(
          strand,
          [&, i]() -> net::awaitable<void> {
            // The last caller of a round that is answered waits for its
            // answer; the one after it asks the silent server.
            const auto patience = i + 1 == kPerRound ? std::chrono::microseconds(kDeadline)
                                                     : std::chrono::microseconds(200 * i);
            net::steady_timer timer(co_await net::this_coro::executor, patience);
            auto client =
                OllamaClient::create(i == kPerRound ? silent.base_url() : server.base_url(), "m");
            auto outcome = co_await (client->send_chat(kMessages) || timer.async_wait(nothrow));
            if (outcome.index() == 0) {
              auto& result = std::get<0>(outcome);
              if (result && result->reply_text() == "Hello") {
                ++answered;
              }
            } else {
              ++abandoned;
            }
            ++finished;
          },
          net::detached);
    }
    auto helper = std::async(std::launch::async, [&] { io.run_for(kRunLimit); });
    io.run_for(kRunLimit);
    helper.wait();
    io.restart();
  }
  EXPECT_EQ(finished, kRounds * (kPerRound + 1));
  EXPECT_EQ(answered + abandoned, kRounds * (kPerRound + 1));
  EXPECT_GE(answered, kRounds);
  EXPECT_GE(abandoned, kRounds);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExchangeLifetime, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "curl" : "direct";
                         });

}  // namespace
}  // namespace corvexis::llm
