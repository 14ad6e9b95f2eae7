#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The grammar of the chunk pass over a skipped array or object (see
// skip_structure): where the walk stands between two tokens, and what each
// token leads to from there.
namespace corvexis::json::detail::structure {

// Each state is kept as six times its number, the place of its entry in a row
// of transitions (below), so that the next state is a shift and a mask away
// from the last one: the walk is one long chain of dependent steps, and a
// table lookup per token would lengthen it.
enum State : unsigned char {
  kStart,        // before the value
  kArrayFirst,   // after [
  kArrayValue,   // after , in an array
  kArrayNext,    // after a value in an array
  kObjectFirst,  // after {
  kObjectKey,    // after , in an object
  kObjectColon,  // after a key
  kObjectValue,  // after :
  kObjectNext,   // after a value in an object
  kStates,
};
inline constexpr unsigned kBits = 6;
inline constexpr std::uint64_t kEntry = (std::uint64_t{1} << kBits) - 1;

// A state as the walk keeps it.
constexpr unsigned entry(State s) { return unsigned{s} * kBits; }

// After the value, and what a token that does more than move on calls for.
inline constexpr unsigned kDone = kStates * kBits;
inline constexpr unsigned kOpenArray = kDone + 1;
inline constexpr unsigned kOpenObject = kDone + 2;
inline constexpr unsigned kScalar = kDone + 3;
inline constexpr unsigned kClose = kDone + 4;
inline constexpr unsigned kFault = kDone + 5;
static_assert(kFault <= kEntry);

// The states in which a value is due, and what is due after it.
inline constexpr State kValueStates[] = {kStart, kArrayFirst, kArrayValue, kObjectValue};
inline constexpr unsigned kAfterValueStates[] = {kDone, entry(kArrayNext), entry(kArrayNext),
                                                 entry(kObjectNext)};

// The row of each byte as a token: the entry at bit 6 * state is what the
// token leads to from that state. Tokens are [ { ] } , : the opening quote of
// a string, and the first byte of a number or literal (any other byte).
inline constexpr std::array<std::uint64_t, 256> kRows = [] {
  std::array<std::array<unsigned, kStates>, 256> next{};
  for (auto& row : next) {
    row.fill(kFault);
  }
  // The walk starts at a bracket; a value inside one is followed by what its
  // place calls for.
  for (std::size_t c = 0; c < 256; ++c) {
    for (std::size_t i = 1; i < std::size(kValueStates); ++i) {
      next[c][kValueStates[i]] = kScalar;
    }
  }
  for (unsigned char c : {'[', '{', ']', '}', ',', ':', '"'}) {
    next[c].fill(kFault);
  }
  for (std::size_t i = 0; i < std::size(kValueStates); ++i) {
    if (i != 0) {
      next['"'][kValueStates[i]] = kAfterValueStates[i];
    }
    next['['][kValueStates[i]] = kOpenArray;
    next['{'][kValueStates[i]] = kOpenObject;
  }
  next[']'][kArrayFirst] = kClose;
  next[']'][kArrayNext] = kClose;
  next[','][kArrayNext] = entry(kArrayValue);
  next['}'][kObjectFirst] = kClose;
  next['}'][kObjectNext] = kClose;
  next[','][kObjectNext] = entry(kObjectKey);
  next['"'][kObjectFirst] = entry(kObjectColon);
  next['"'][kObjectKey] = entry(kObjectColon);
  next[':'][kObjectColon] = entry(kObjectValue);
  std::array<std::uint64_t, 256> rows{};
  for (std::size_t c = 0; c < 256; ++c) {
    for (unsigned s = 0; s < kStates; ++s) {
      rows[c] |= std::uint64_t{next[c][s]} << (s * kBits);
    }
  }
  return rows;
}();

// What is due after a value, by the state it stands in.
inline constexpr std::uint64_t kAfterValue = [] {
  std::uint64_t row = 0;
  for (std::size_t i = 0; i < std::size(kValueStates); ++i) {
    row |= std::uint64_t{kAfterValueStates[i]} << (kValueStates[i] * kBits);
  }
  return row;
}();

// What `token` leads to from `state`.
[[gnu::always_inline]] inline unsigned next_state(unsigned char token, unsigned state) {
  return static_cast<unsigned>((kRows[token] >> state) & kEntry);
}

// What is due after a value that starts in `state`.
[[gnu::always_inline]] inline unsigned after_value(unsigned state) {
  return static_cast<unsigned>((kAfterValue >> state) & kEntry);
}

}  // namespace corvexis::json::detail::structure
