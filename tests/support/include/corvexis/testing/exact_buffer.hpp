#pragma once

// A copy of a text in a heap block of exactly its size, so that
// AddressSanitizer reports any read past its end. A std::string would not do:
// its terminating zero, its spare capacity and its inline buffer are all
// memory that may be read unnoticed.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace corvexis::testing {

class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text)
      : size_(text.size()), data_(std::make_unique<char[]>(text.size())) {
    if (size_ > 0) {
      std::memcpy(data_.get(), text.data(), size_);
    }
  }

  std::string_view view() const { return {data_.get(), size_}; }
  // The same bytes, for readers that take unsigned ones.
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_.get()); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

}  // namespace corvexis::testing
