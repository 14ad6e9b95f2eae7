// Reads arbitrary bytes as a chat request, and checks that a rejection has a
// status that matches its prefix, that an accepted message written back as
// JSON reads as the same message, and how the body fares as an ignored
// member's value beside a valid message. Every scanning path the processor
// has must read the body to the same message or the same rejection, and the
// chunk pass over a skipped array or object must end where the token walk
// ends, or give up where the walk finds a fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvexis/json/simd_path.hpp"
#include "corvexis/json/writer.hpp"
#include "corvexis/server/chat_request.hpp"
#include "string_scanner.hpp"
#include "value_skipper.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const auto paths = corvexis::json::available_simd_paths();
  if (size > 0 && (data[0] == '[' || data[0] == '{')) {
    corvexis::json::detail::Input in{data, data + size};
    corvexis::json::detail::ValueSkipper skipper;
    const bool ok = skipper.skip_tokens(in);
    for (const auto path : paths) {
      corvexis::json::use_simd_path(path);
      corvexis::json::detail::BracketStack stack;
      const std::uint8_t* after = corvexis::json::detail::skip_structure(data, data + size, stack);
      check(ok ? after == in.p : after == nullptr);
    }
  }
  const auto got = corvexis::server::parse_chat_request(body);
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    corvexis::json::use_simd_path(paths[i]);
    const auto narrower = corvexis::server::parse_chat_request(body);
    corvexis::json::use_simd_path(paths.back());
    check(narrower.has_value() == got.has_value());
    check(got ? narrower->message == got->message
              : narrower.error().status == got.error().status &&
                    narrower.error().text == got.error().text);
  }
  if (!got) {
    const auto& rejection = got.error();
    if (rejection.status == 400) {
      check(starts_with(rejection.text, "Failed to parse the request body as JSON: "));
    } else {
      check(rejection.status == 422);
      check(starts_with(rejection.text, "Failed to deserialize the JSON body into the target type: "));
    }
    check(rejection.text.find(" at line ") != std::string::npos);
  } else {
    std::string again = "{\"message\":";
    corvexis::json::write_string(again, got->message);
    again += "}";
    const auto reread = corvexis::server::parse_chat_request(again);
    check(reread.has_value() && reread->message == got->message);
  }
  // As an ignored member's value: an accepted body is accepted there too, and
  // the only shape fault is a second "message" member, from a body that closes
  // the value and goes on with the outer object.
  const std::string embedded = "{\"message\":\"m\",\"x\":" + std::string(body) + "}";
  const auto inner = corvexis::server::parse_chat_request(embedded);
  check(inner ? inner->message == "m"
              : inner.error().status == 400 ||
                    (inner.error().status == 422 &&
                     starts_with(inner.error().text,
                                 "Failed to deserialize the JSON body into the target type: "
                                 "duplicate field `message` at line ")));
  if (got) {
    check(inner.has_value());
  }
  return 0;
}
