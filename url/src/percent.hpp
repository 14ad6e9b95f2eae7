#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvexis::url::detail {

// The percent-encode sets of the URL Standard. Each set contains the C0
// controls and every byte above 0x7E; the larger sets add ASCII characters.
enum class EncodeSet : std::uint8_t {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
};

// One bit per set for each byte, so a membership test is a single look-up.
constexpr std::uint8_t encode_set_bit(EncodeSet set) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(set));
}

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  const std::uint8_t all =
      encode_set_bit(EncodeSet::kC0Control) | encode_set_bit(EncodeSet::kFragment) |
      encode_set_bit(EncodeSet::kQuery) | encode_set_bit(EncodeSet::kSpecialQuery) |
      encode_set_bit(EncodeSet::kPath) | encode_set_bit(EncodeSet::kUserinfo);
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) {
      table[c] = all;
    }
  }
  const auto add = [&table](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) {
      table[static_cast<unsigned char>(c)] |= bits;
    }
  };
  // Each set includes the ones before it on its line of descent:
  // fragment; query <- special-query; query <- path <- userinfo.
  add(" \"<>`", encode_set_bit(EncodeSet::kFragment));
  const std::uint8_t query_and_up =
      encode_set_bit(EncodeSet::kQuery) | encode_set_bit(EncodeSet::kSpecialQuery) |
      encode_set_bit(EncodeSet::kPath) | encode_set_bit(EncodeSet::kUserinfo);
  add(" \"#<>", query_and_up);
  add("'", encode_set_bit(EncodeSet::kSpecialQuery));
  add("?^`{}", encode_set_bit(EncodeSet::kPath) | encode_set_bit(EncodeSet::kUserinfo));
  add("/:;=@[\\]|", encode_set_bit(EncodeSet::kUserinfo));
  return table;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

// True when `byte` is in `set`.
inline bool in_encode_set(unsigned char byte, EncodeSet set) {
  return (kEncodeTable[byte] & encode_set_bit(set)) != 0;
}

// Appends `byte`, percent-encoded ("%" and two upper-case hexadecimal digits)
// when it is in `set`.
inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (in_encode_set(byte, set)) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

// Appends every byte of `input` encoded with `set`.
void append_encoded(std::string& out, std::string_view input, EncodeSet set);

}  // namespace corvexis::url::detail
