#pragma once

// The client side of HTTP/2 in the server's tests: the shared client session,
// with requests made the way these tests write them (authority "a").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexis/testing/h2_client_session.hpp"

namespace corvexis::server::testing {

class Http2TestClient : public corvexis::testing::H2ClientSession {
 public:
  // Queues a request, its body too when there is one; returns its stream.
  // Without a body the stream ends with the headers unless `end_stream` is
  // false (the body then never comes).
  std::int32_t request(std::string_view method, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& extra = {},
                       bool end_stream = true, std::string body = {}) {
    Fields fields = {{":method", std::string(method)},
                     {":path", std::string(path)},
                     {":scheme", "http"},
                     {":authority", "a"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    if (!body.empty()) {
      return submit(fields, std::move(body), true);
    }
    return submit(fields, std::nullopt, end_stream);
  }
};

}  // namespace corvexis::server::testing
