#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvexis/server/chat_request.hpp"

namespace corvexis::server {

// One header field of an answer. Names are lower case, as they go on the wire.
struct Header {
  std::string name;
  std::string value;
};

// One complete answer: status, header fields in order, and the whole body.
struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  bool has_header(std::string_view name) const;
};

// What a handler sees of a request, whichever protocol carried it.
struct Request {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> content_type;
  BodySource body;
  // The body's length when the request states it.
  std::optional<std::uint64_t> content_length;
};

}  // namespace corvexis::server
