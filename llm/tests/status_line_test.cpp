/*
 * Checks how read_status_line and status_phrase take apart the first line of an HTTP reply. Each
 * table row goes through read_status_line, where a row without a code must give no value and the
 * others must match in both code and version. The phrase is tested apart, on lines with and
 * without text after the code.
 */
#include "status_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace corvexis::llm::detail {
namespace {

// Status lines as curl 7.88 scans them (" HTTP/%1d.%1d%c%3d%c", then
// " HTTP/%1[23] %d").
TEST(StatusLine, ReadAsCurlReadsIt) {
  struct Case {
    std::string_view line;
    std::optional<int> code;  // none: the answer fails
    // Major times ten plus minor: HTTP/1.1 is 11, HTTP/2 is 20. Not compared in rows that fail.
    int version = 0;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, 11},
      {"HTTP/1.0 404 Not Found\r", 404, 10},
      {"HTTP/2.0 201", 201, 20},
      {"HTTP/2 204", 204, 20},
      {"HTTP/2  99", 99, 20},
      {"HTTP/3 200", std::nullopt},
      {"HTTP/1.2 200 OK", std::nullopt},
      {"HTTP/1.1 2000 OK", std::nullopt},
      {"HTTP/1.1 099 OK", std::nullopt},
      {"HTTP/1.1 +20 OK", std::nullopt},
      {"HTTP/1.1   200 OK", 200, 11},
      {"HTTP/ 1.1 200 OK", 200, 11},
      {"HTTP/1.1\t200 OK", std::nullopt},
      {"HTTP/1.1", std::nullopt},
      {"HTTP/1.1x200", std::nullopt},
      {"HTTP/x", 200, 10},
      {"HTTP/+1.1 500", 200, 10},
      {"http/1.1 500 Oops", 200, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = read_status_line(c.line);
    // Ends the test on a mismatch, so neither optional below is read while empty.
    ASSERT_EQ(read.has_value(), c.code.has_value());
    if (read) {
      EXPECT_EQ(read->code, *c.code);
      EXPECT_EQ(read->version, c.version);
    }
  }
}

TEST(StatusLine, PhraseAfterTheCode) {
  EXPECT_EQ(status_phrase("HTTP/1.1 404 Not Found"), "Not Found");
  EXPECT_EQ(status_phrase("HTTP/1.1 503 Model Loading, Try Later"), "Model Loading, Try Later");
  EXPECT_EQ(status_phrase("HTTP/1.1 404 "), std::nullopt);
  EXPECT_EQ(status_phrase("HTTP/1.1 401"), std::nullopt);
  // Extra spaces before the code still let read_status_line find it, but leave no phrase.
  EXPECT_EQ(status_phrase("HTTP/1.1  404 Not Found"), std::nullopt);
  EXPECT_EQ(status_phrase("HTTP/x"), std::nullopt);
}

}  // namespace
}  // namespace corvexis::llm::detail
