#include "visible_controls.hpp"

#include <array>
#include <cstdint>

#include "corvexis/support/utf8.hpp"

namespace corvexis::cli {
namespace {

enum class Kind : std::uint8_t {
  kKept,      // written as it is
  kControl,   // written visibly
  kNonAscii,  // decided with the bytes after it
};

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    kinds[b] = b < 0x20 || b == 0x7F ? Kind::kControl : b < 0x80 ? Kind::kKept : Kind::kNonAscii;
  }
  kinds['\t'] = Kind::kKept;
  kinds['\n'] = Kind::kKept;
  return kinds;
}();

// Whether the eight bytes are all printable ASCII (0x20 to 0x7E): no byte
// below 0x20 and none above 0x7E.
bool all_printable_ascii(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t word;
  __builtin_memcpy(&word, p, sizeof word);
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  const std::uint64_t above_tilde = ((word + kOnes * (0x7F - 0x7E)) | word) & kHighBits;
  return (below_space | above_tilde) == 0;
}

constexpr bool is_c1_range(unsigned char b) { return b >= 0x80 && b <= 0x9F; }

void append_visible(std::string& out, unsigned char byte) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const char visible[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
  out.append(visible, sizeof visible);
}

// How many bytes at `p` are written visibly (0: none), and how many bytes the
// step covers, for a byte that is not plainly kept.
struct Step {
  int shown;
  int length;
};
Step step_at(const unsigned char* p, const unsigned char* end) {
  if (kKinds[*p] == Kind::kControl) {
    return {1, 1};
  }
  const int length = text::utf8_sequence_length(p, end);
  if (length == 0) {
    // An ill-formed byte: kept unless it could be read as a C1 control.
    return {is_c1_range(*p) ? 1 : 0, 1};
  }
  if (length == 2 && p[0] == 0xC2 && is_c1_range(p[1])) {
    return {2, 2};
  }
  return {0, length};
}

}  // namespace

std::string show_controls(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::string out;
  out.reserve(text.size());
  // Optimization: bytes that are kept are copied in runs, not one by one.
  const auto* run = p;
  while (p < end) {
    // Optimization: printable ASCII is skipped eight bytes at a time.
    while (end - p >= 8 && all_printable_ascii(p)) {
      p += 8;
    }
    if (p == end) {
      break;
    }
    if (kKinds[*p] == Kind::kKept) {
      ++p;
      continue;
    }
    const Step step = step_at(p, end);
    if (step.shown == 0) {
      p += step.length;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    for (int i = 0; i < step.shown; ++i) {
      append_visible(out, p[i]);
    }
    p += step.length;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  return out;
}

}  // namespace corvexis::cli
