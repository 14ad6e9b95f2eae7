// Reads arbitrary bytes as an HTTP answer, once whole and once in pieces
// whose sizes the first byte chooses: both readings must end alike.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvexis/testing/exact_buffer.hpp"
#include "response_reader.hpp"

namespace {

using corvexis::llm::detail::ResponseReader;

bool reading(const ResponseReader& reader) {
  return reader.stage() == ResponseReader::Stage::kHead ||
         reader.stage() == ResponseReader::Stage::kBody;
}

// Reads everything it takes, in pieces of `piece` bytes, then the close.
ResponseReader read_in_pieces(std::string_view bytes, std::size_t piece) {
  ResponseReader reader;
  while (!bytes.empty() && reading(reader)) {
    // A copy of exactly the piece's size, so that reads past it are seen.
    const corvexis::testing::ExactBuffer part(bytes.substr(0, piece));
    std::string_view left = part.view();
    while (!left.empty() && reading(reader)) {
      const std::size_t used = reader.read(left);
      if (used > left.size()) {
        std::abort();
      }
      left.remove_prefix(used);
    }
    bytes.remove_prefix(part.size());
  }
  reader.read_end();
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ResponseReader whole = read_in_pieces(bytes, bytes.size() + 1);
  ResponseReader pieces = read_in_pieces(bytes, piece);
  if (whole.stage() != pieces.stage() || whole.status() != pieces.status() ||
      whole.reason() != pieces.reason() || whole.location() != pieces.location() ||
      whole.take_body() != pieces.take_body()) {
    std::abort();
  }
  return 0;
}
