#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

// Room for the open brackets of a value being skipped, one byte each (what is
// due after the bracket closes), so that nesting to any depth costs no call
// depth. The walk keeps its top in a local and asks for more room when full.
namespace corvexis::json::detail {

class BracketStack {
 public:
  unsigned char* begin() const { return bytes_.get(); }
  unsigned char* end() const { return end_; }

  // Doubles the room, keeping what lies below `top`; returns the new top.
  [[gnu::noinline]] unsigned char* grow(unsigned char* top) {
    const auto used = static_cast<std::size_t>(top - bytes_.get());
    const std::size_t size = used < 64 ? 64 : 2 * used;
    auto bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
    std::copy(bytes_.get(), top, bytes.get());
    bytes_ = std::move(bytes);
    end_ = bytes_.get() + size;
    return bytes_.get() + used;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  unsigned char* end_ = nullptr;
};

}  // namespace corvexis::json::detail
