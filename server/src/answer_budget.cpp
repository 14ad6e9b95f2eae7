/*
 * Decides whether one more unsent answer may be held and returns its room as bytes go out. hold
 * charges the process's budget only for what exceeds the connection's free share, and sent undoes
 * that charge through the same Hold. The budget's count is atomic, while a connection's counters
 * are plain, so calls on one connection must not overlap.
 */
#include "answer_budget.hpp"

#include <algorithm>

namespace corvexis::server {

AnswerBudget& AnswerBudget::process() {
  static AnswerBudget budget(kProcessBytes);
  return budget;
}

bool AnswerBudget::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids a sum that could wrap. A failed exchange reloads held, so the test runs
    // again on the current count.
    if (bytes > limit_ - held) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void AnswerBudget::give_back(std::size_t bytes) {
  if (bytes != 0) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

std::optional<ConnectionAnswers::Hold> ConnectionAnswers::hold(std::size_t bytes) {
  Hold hold{bytes, 0};
  if (unsent_ > 0) {
    // With 1,000,000 bytes unsent, 48,576 are left free, so an answer of 100,000 takes 51,424 from
    // the budget.
    const std::size_t free_left = kFreeShareBytes - std::min(unsent_, kFreeShareBytes);
    if (bytes > free_left) {
      if (unsent_ + bytes > kMaxBytes) {
        return std::nullopt;
      }
      hold.room = bytes - free_left;
      if (!budget_.try_take(hold.room)) {
        return std::nullopt;
      }
    }
  }
  unsent_ += bytes;
  room_ += hold.room;
  return hold;
}

void ConnectionAnswers::sent(Hold& hold, std::size_t bytes) {
  bytes = std::min(bytes, hold.unsent);
  hold.unsent -= bytes;
  unsent_ -= bytes;
  // Room in the process's budget goes back before the free share does.
  const std::size_t back = std::min(bytes, hold.room);
  hold.room -= back;
  room_ -= back;
  budget_.give_back(back);
}

}  // namespace corvexis::server
