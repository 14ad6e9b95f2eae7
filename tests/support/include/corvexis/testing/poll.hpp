#pragma once

#include <chrono>
#include <thread>

namespace corvexis::testing {

// Polls `condition` every few milliseconds (the program closes, accepts and
// relays on threads of its own) until it holds or `deadline` has passed;
// whether it held.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvexis::testing
