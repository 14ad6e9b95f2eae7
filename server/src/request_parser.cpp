#include "request_parser.hpp"

#include <limits>

#include "corvexis/support/text.hpp"
#include "request_target.hpp"

namespace corvexis::server {
namespace {

namespace http = boost::beast::http;

// True when a list of transfer codings is exactly one "chunked": no coding is
// applied by this server but chunked, and a body is framed only when chunked
// comes last. Empty list elements are allowed and ignored.
bool is_only_chunked(std::string_view codings) {
  std::size_t count = 0;
  bool chunked = false;
  for (;;) {
    const std::size_t comma = codings.find(',');
    const std::string_view coding = text::trim_spaces_and_tabs(codings.substr(0, comma));
    if (!coding.empty()) {
      ++count;
      chunked = text::equals_ignoring_ascii_case(coding, "chunked");
    }
    if (comma == std::string_view::npos) {
      break;
    }
    codings.remove_prefix(comma + 1);
  }
  return count == 1 && chunked;
}

}  // namespace

std::string origin_form(std::string_view target) {
  const std::size_t separator = target.find("://");
  if (separator == std::string_view::npos) {
    return std::string(target);
  }
  const std::string_view scheme = target.substr(0, separator);
  if (!text::equals_ignoring_ascii_case(scheme, "http") &&
      !text::equals_ignoring_ascii_case(scheme, "https")) {
    return std::string(target);
  }
  // The authority ends where the path or the query begins.
  const std::string_view rest = target.substr(separator + 3);
  const std::size_t end = rest.find_first_of("/?");
  if (end == std::string_view::npos) {
    return "/";
  }
  if (rest[end] == '?') {
    return "/" + std::string(rest.substr(end));
  }
  return std::string(rest.substr(end));
}

void serve_minor_version_as_http11(std::span<char> head) {
  const std::string_view text(head.data(), head.size());
  const std::size_t line_end = text.find('\n');
  constexpr std::string_view kHttp1 = " HTTP/1.";
  // The version ends the line, right before its CR.
  if (line_end == std::string_view::npos || line_end < kHttp1.size() + 2 ||
      text[line_end - 1] != '\r') {
    return;
  }
  const std::size_t minor = line_end - 2;
  if (text.substr(minor - kHttp1.size(), kHttp1.size()) == kHttp1 && text[minor] >= '2' &&
      text[minor] <= '9') {
    head[minor] = '1';
  }
}

RequestParser::RequestParser() {
  // The head limits are applied before parsing, and the chat handler limits
  // the body it reads.
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
  eager(false);
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code& ec) {
  method_.assign(method.data(), method.size());
  target_ = origin_form(target);
  version_ = version;
  if (!is_request_target(target)) {
    ec = http::error::bad_target;
  }
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                                  boost::beast::error_code&) {
  if (name == http::field::content_type && !content_type_) {
    content_type_ = std::string(value.data(), value.size());
  } else if (name == http::field::authorization && !is_header_done()) {
    authorization_.add(std::string_view(value.data(), value.size()));
  } else if (name == http::field::expect &&
             text::equals_ignoring_ascii_case(value, "100-continue")) {
    expects_continue_ = true;
  } else if (name == http::field::host) {
    ++host_fields_;
    bad_host_ = bad_host_ || !is_host_value(value);
  } else if (name == http::field::transfer_encoding) {
    if (transfer_codings_) {
      *transfer_codings_ += ',';
    } else {
      transfer_codings_.emplace();
    }
    transfer_codings_->append(value.data(), value.size());
  }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (host_fields_ > 1 || (version_ >= 11 && host_fields_ == 0) || bad_host_) {
    ec = http::error::bad_field;
  } else if (transfer_codings_ &&
             (version_ < 11 || !is_only_chunked(*transfer_codings_) || !chunked())) {
    ec = http::error::bad_transfer_encoding;
  }
}

bool RequestParser::waits_at_bare_line_feed(std::string_view unparsed, std::size_t from) const {
  // Within a chunked body the parser stops short only inside its framing:
  // chunk data is always taken as it comes.
  if (!is_header_done() || !chunked() || is_done()) {
    return false;
  }
  for (std::size_t at = unparsed.find('\n', from); at != std::string_view::npos;
       at = unparsed.find('\n', at + 1)) {
    if (at == 0 || unparsed[at - 1] != '\r') {
      return true;
    }
  }
  return false;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view data, boost::beast::error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                              boost::beast::error_code&) {
  body.append(data.data(), data.size());
  return data.size();
}

}  // namespace corvexis::server
