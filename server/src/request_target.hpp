#pragma once

#include <string_view>

namespace corvexis::server {

// The grammar of what an HTTP/1 request line and "host" field may hold
// (RFC 9112 section 3.2, with the URI rules of RFC 3986). Only the form is
// checked: which form a method may use, or which host is meant, is not.

// True when `target` is of one of the four forms of a request-target:
// origin-form ("/path?query"), absolute-form ("scheme:..."), authority-form
// ("host:port") or asterisk-form ("*").
bool is_request_target(std::string_view target);

// True when `value` is a "host" field value: uri-host [ ":" port ]. The empty
// value is one (an empty reg-name).
bool is_host_value(std::string_view value);

}  // namespace corvexis::server
