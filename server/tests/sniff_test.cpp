#include <gtest/gtest.h>

#include "connection.hpp"

namespace corvexis::server {
namespace {

TEST(SniffProtocol, DecidesAsSoonAsTheBytesDifferFromThePreface) {
  struct Case {
    std::string_view name, input;
    Protocol want;
  };
  const Case cases[] = {
      {"nothing yet", "", Protocol::kUndecided},
      {"start of the preface", "PRI * HTTP/2", Protocol::kUndecided},
      {"preface but one byte", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r", Protocol::kUndecided},
      {"whole preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Protocol::kHttp2},
      {"preface and a frame", std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\x12\x04", 28),
       Protocol::kHttp2},
      {"first byte differs", "G", Protocol::kHttp1},
      {"short HTTP/1.0 request", "GET / HTTP/1.0\r\n\r\n", Protocol::kHttp1},
      {"PRI as an HTTP/1.1 method", "PRI * HTTP/1.1\r\n", Protocol::kHttp1},
      {"last byte differs", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r", Protocol::kHttp1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_protocol(c.input), c.want);
  }
}

}  // namespace
}  // namespace corvexis::server
