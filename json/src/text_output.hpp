#pragma once

#include <cstddef>
#include <string>

// The text a string is decoded into: written through a raw position, with room
// kept ahead of it, and cut to what was written at the end.
namespace corvexis::json::detail {

// Resizes `out` to `size` bytes, keeping what was written before `w`; returns
// where writing goes on.
[[gnu::noinline]] inline char* resize_text(std::string& out, char* w, std::size_t size) {
  const auto used = static_cast<std::size_t>(w - out.data());
  out.resize(size);
  return out.data() + used;
}

// Cuts `out` to what was written before `w`. A member's value (`value`) gave
// its room up front; it is trimmed when far too large.
[[gnu::noinline]] inline void finish_text(std::string& out, char* w, bool value) {
  out.resize(static_cast<std::size_t>(w - out.data()));
  if (value && out.capacity() - out.size() > 65536 && out.size() < out.capacity() / 4) {
    out.shrink_to_fit();
  }
}

}  // namespace corvexis::json::detail
