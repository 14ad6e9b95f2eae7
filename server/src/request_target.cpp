#include "request_target.hpp"

#include <cstddef>

namespace corvexis::server {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// What a browser sends as it stands in a path or a query although the URI
// grammar leaves it out (it percent-encodes controls, space, '"', '<', '>',
// '#' and every non-ASCII byte, but not these, nor a '%' that starts no
// escape). Such targets are taken, as other servers take them.
constexpr std::string_view kBrowserRaw = "{}|^\\`";

// True when every character of `text` is unreserved, a sub-delim, one of
// `extra`, or part of a percent-encoded octet ("%" and two hexadecimal digits);
// with `browser_raw`, also one of kBrowserRaw or a '%' that starts no octet.
bool is_made_of(std::string_view text, std::string_view extra, bool browser_raw = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
        i += 2;
      } else if (!browser_raw) {
        return false;
      }
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos &&
               !(browser_raw && kBrowserRaw.find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// path-abempty, path-absolute, path-rootless or path-empty: pchar and "/".
bool is_path(std::string_view text) { return is_made_of(text, ":@/", true); }

bool is_query(std::string_view text) { return is_made_of(text, ":@/?", true); }

bool is_port(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool is_ipv4(std::string_view text) {
  int octets = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view octet = text.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || !is_port(octet) ||
        (octet.size() > 1 && octet.front() == '0')) {
      return false;
    }
    int value = 0;
    for (const char c : octet) {
      value = value * 10 + (c - '0');
    }
    if (value > 255) {
      return false;
    }
    ++octets;
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return octets == 4;
}

// Counts the 16-bit pieces of one side of an IPv6 address (h16 separated by
// ":"; an IPv4 address, as two pieces, may come last when `ipv4_last`).
// Negative when the side is malformed.
int ipv6_pieces(std::string_view text, bool ipv4_last) {
  if (text.empty()) {
    return 0;
  }
  int pieces = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_last && piece.find('.') != std::string_view::npos) {
      return is_ipv4(piece) ? pieces + 2 : -1;
    }
    if (piece.empty() || piece.size() > 4) {
      return -1;
    }
    for (const char c : piece) {
      if (!is_hex_digit(c)) {
        return -1;
      }
    }
    ++pieces;
    if (colon == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(colon + 1);
  }
}

bool is_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    return ipv6_pieces(text, true) == 8;
  }
  const std::string_view left = text.substr(0, gap);
  const std::string_view right = text.substr(gap + 2);
  if (right.find("::") != std::string_view::npos) {
    return false;
  }
  const int before = ipv6_pieces(left, false);
  const int after = ipv6_pieces(right, true);
  // "::" stands for at least one piece.
  return before >= 0 && after >= 0 && before + after <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipv_future(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) {
    return false;
  }
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) {
    return false;
  }
  for (std::size_t i = 1; i < dot; ++i) {
    if (!is_hex_digit(text[i])) {
      return false;
    }
  }
  for (const char c : text.substr(dot + 1)) {
    if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') {
      return false;
    }
  }
  return true;
}

// uri-host [ ":" port ], the colon required when `port_required`.
bool is_host_port(std::string_view text, bool port_required) {
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string_view literal = text.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ipv_future(literal)) {
      return false;
    }
    rest = text.substr(close + 1);
  } else {
    // A reg-name (an IPv4 address is one too) holds no colon.
    const std::size_t colon = text.find(':');
    if (!is_made_of(text.substr(0, colon), "")) {
      return false;
    }
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) {
    return !port_required;
  }
  return rest.front() == ':' && is_port(rest.substr(1));
}

// [ userinfo "@" ] host [ ":" port ]
bool is_authority(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    if (!is_made_of(text.substr(0, at), ":")) {
      return false;
    }
    text.remove_prefix(at + 1);
  }
  return is_host_port(text, false);
}

bool is_origin_form(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    return false;
  }
  const std::size_t question = target.find('?');
  return is_path(target.substr(0, question)) &&
         (question == std::string_view::npos || is_query(target.substr(question + 1)));
}

// absolute-URI = scheme ":" hier-part [ "?" query ]
bool is_absolute_form(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(target.front())) {
    return false;
  }
  for (const char c : target.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  std::string_view hier = target.substr(colon + 1);
  const std::size_t question = hier.find('?');
  if (question != std::string_view::npos) {
    if (!is_query(hier.substr(question + 1))) {
      return false;
    }
    hier = hier.substr(0, question);
  }
  if (hier.starts_with("//")) {
    hier.remove_prefix(2);
    const std::size_t slash = hier.find('/');
    if (!is_authority(hier.substr(0, slash))) {
      return false;
    }
    hier = slash == std::string_view::npos ? std::string_view() : hier.substr(slash);
  }
  return is_path(hier);
}

}  // namespace

bool is_request_target(std::string_view target) {
  return is_origin_form(target) || is_absolute_form(target) || is_host_port(target, true) ||
         target == "*";
}

bool is_host_value(std::string_view value) { return is_host_port(value, false); }

}  // namespace corvexis::server
