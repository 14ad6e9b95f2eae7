#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

namespace corvexis::server {

// The answer bytes that the whole process holds for HTTP/2 clients that have
// not taken them yet, past each connection's free share. An answer that
// finds no room is given up, never waited for: its client may never read.
class AnswerBudget {
 public:
  // What the process holds at most, beyond the free shares.
  static constexpr std::size_t kProcessBytes = 256 * 1024 * 1024;

  explicit AnswerBudget(std::size_t bytes) : limit_(bytes) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The budget of this process.
  static AnswerBudget& process();

  // Takes `bytes` when they fit now.
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The answers one HTTP/2 connection holds that its client has not taken:
// whether another one may be kept, and what goes back as bytes are sent.
class ConnectionAnswers {
 public:
  // What a connection's answers may always hold, without room in the
  // process's budget.
  static constexpr std::size_t kFreeShareBytes = 1024 * 1024;
  // What a connection's answers may hold at most, free share included. An
  // answer that comes while nothing else is unsent is kept whatever its size,
  // as an HTTP/1 connection keeps its one answer.
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // One answer's bytes not yet sent, and how many of them are room taken
  // from the process's budget (given back first as bytes are sent).
  struct Hold {
    std::size_t unsent = 0;
    std::size_t room = 0;
  };

  explicit ConnectionAnswers(AnswerBudget& budget) : budget_(budget) {}
  ConnectionAnswers(const ConnectionAnswers&) = delete;
  ConnectionAnswers& operator=(const ConnectionAnswers&) = delete;
  ~ConnectionAnswers() { budget_.give_back(room_); }

  // Keeps an answer of `bytes` when it fits; nothing when it must be given
  // up.
  std::optional<Hold> hold(std::size_t bytes);
  // `bytes` more of the answer have been handed to the socket.
  void sent(Hold& hold, std::size_t bytes);
  // The answer will not be sent (its stream closed): all of it goes back.
  void release(Hold& hold) { sent(hold, hold.unsent); }

  std::size_t unsent() const { return unsent_; }
  // Whether new turns may start: what is unsent is within the free share.
  bool within_free_share() const { return unsent_ <= kFreeShareBytes; }

 private:
  AnswerBudget& budget_;
  std::size_t unsent_ = 0;
  std::size_t room_ = 0;
};

}  // namespace corvexis::server
