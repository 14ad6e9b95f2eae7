/*
 * Checks two lookups of HTTP reason phrases against a table and then against each other.
 * standard_reason knows the phrases RFC 9110 gives, registered_reason those and some registered
 * elsewhere, and both return an empty optional for a code without a phrase, including zero,
 * negative and oversized ones. The table pins the exact wording; the sweep after it covers the
 * codes from 100 to 599 and requires one wording wherever the first lookup has a phrase.
 */
#include "corvexis/support/http_status.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace corvexis::http_status {
namespace {

TEST(ReasonPhrases, StandardAndRegistered) {
  struct Case {
    int status;
    std::optional<std::string_view> standard, registered;
  };
  const Case cases[] = {
      {100, "Continue", "Continue"},
      {200, "OK", "OK"},
      {308, "Permanent Redirect", "Permanent Redirect"},
      {400, "Bad Request", "Bad Request"},
      {404, "Not Found", "Not Found"},
      {405, "Method Not Allowed", "Method Not Allowed"},
      // RFC 9110's names, not the older "Payload Too Large" and "Unprocessable Entity".
      {413, "Content Too Large", "Content Too Large"},
      {414, "URI Too Long", "URI Too Long"},
      {415, "Unsupported Media Type", "Unsupported Media Type"},
      {422, "Unprocessable Content", "Unprocessable Content"},
      {505, "HTTP Version Not Supported", "HTTP Version Not Supported"},
      // Registered outside RFC 9110.
      {428, std::nullopt, "Precondition Required"},
      {429, std::nullopt, "Too Many Requests"},
      {431, std::nullopt, "Request Header Fields Too Large"},
      {511, std::nullopt, "Network Authentication Required"},
      // Reserved and unused codes, and codes nobody registered.
      {306, std::nullopt, std::nullopt},
      {418, std::nullopt, std::nullopt},
      {499, std::nullopt, std::nullopt},
      {0, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt},
      {1000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(standard_reason(c.status), c.standard);
    EXPECT_EQ(registered_reason(c.status), c.registered);
  }
}

TEST(ReasonPhrases, EveryStandardCodeIsRegistered) {
  // Counted because the loop passes over codes without a standard phrase, so one that got lost
  // would go unnoticed: 46 less the unused 306 and 418 leaves 44.
  int standard = 0;
  for (int status = 100; status < 600; ++status) {
    if (const auto phrase = standard_reason(status)) {
      ++standard;
      EXPECT_EQ(registered_reason(status), phrase) << status;
    }
  }
  // RFC 9110 names 46 codes, two of them "(Unused)".
  EXPECT_EQ(standard, 44);
}

}  // namespace
}  // namespace corvexis::http_status
