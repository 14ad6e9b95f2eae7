#pragma once

// The tests' pseudo-random numbers: a small linear congruential generator
// whose sequence is the same on every machine and in every run, so that a
// case it made comes back from its seed alone.

#include <cstdint>

namespace corvexis::testing {

class PseudoRandom {
 public:
  explicit PseudoRandom(std::uint32_t seed) : state_(seed) {}

  // The next number, from 0 to 65535.
  std::uint32_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }
  std::uint32_t operator()() { return next(); }

 private:
  std::uint32_t state_;
};

}  // namespace corvexis::testing
