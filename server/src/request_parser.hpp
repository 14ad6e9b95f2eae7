#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api_access.hpp"

namespace corvexis::server {

// The origin form of a request target: an absolute-form target
// ("http://host:port/path?query") becomes its path and query, with "/" for an
// empty path; any other target is kept as it is.
std::string origin_form(std::string_view target);

// A request line of a later minor version of HTTP/1 ("HTTP/1.2" to
// "HTTP/1.9") is served as HTTP/1.1, the highest this server implements
// (RFC 9110 section 2.5): its version is rewritten in place, before the
// parser, which takes only 1.0 and 1.1, sees it. `head` begins with the
// request line. HTTP/2.0 and later stay what they are, and are refused.
void serve_minor_version_as_http11(std::span<char> head);

// An HTTP/1 request parser that keeps only what the API looks at: method,
// target (in origin form), version, "content-type", "authorization" and
// "expect". Fields of any
// size within the head limit are fine, since they are not stored. Body data
// goes to `body`, which the reader empties as it takes it.
//
// Beyond the parser's own checks, a head is refused when its framing could be
// read two ways: a "transfer-encoding" other than exactly "chunked" (Beast
// would read such a body as empty and its bytes as the next request), or any
// "transfer-encoding" in HTTP/1.0. So is an HTTP/1.1 head without "host" and
// any head with more than one, and a "host" or a request target that is not
// of its grammar (request_target.hpp).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  const std::optional<std::string>& content_type() const { return content_type_; }
  bool expects_continue() const { return expects_continue_; }
  // The head's "authorization" fields (trailers are not looked at).
  const Authorization& authorization() const { return authorization_; }

  // Whether the bytes the parser left unparsed, after it asked for more,
  // hold a line feed without a carriage return before it inside the framing
  // of a chunked body (a chunk line, the last chunk, a trailer field). The
  // parser finds a line's end by its CRLF alone and would wait for one; the
  // bytes are refused at once instead.
  // `from` is how many of those bytes were looked at before: only the line
  // feeds after them are.
  bool waits_at_bare_line_feed(std::string_view unparsed, std::size_t from = 0) const;

  std::string body;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view, boost::beast::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  std::optional<std::string> content_type_;
  bool expects_continue_ = false;
  Authorization authorization_;
  int host_fields_ = 0;
  bool bad_host_ = false;
  // The values of every "transfer-encoding" field, joined by commas.
  std::optional<std::string> transfer_codings_;
};

}  // namespace corvexis::server
