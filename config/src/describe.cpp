#include "describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

namespace corvexis::config {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t code_point) {
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kHexDigits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0) {
    out += digits[--count];
  }
  out += '}';
}

}  // namespace

// Not the JSON reader's: settings print a large float exactly, its faults pad shortest digits.
std::string format_float(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // Fixed notation with the shortest digits that round-trip; the largest
  // doubles and the smallest subnormals need a little over 320 characters.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string out(buffer, ec == std::errc{} ? end : buffer);
  if (out.find('.') == std::string::npos) {
    out += ".0";
  }
  return out;
}

// Not the JSON reader's: settings escape control characters only, its faults any unprintable one.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_unicode_escape(out, byte);
      continue;
    }
    // C1 control characters, U+0080 to U+009F, are written as "\xC2\x80" to
    // "\xC2\x9F" in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_unicode_escape(out, next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
  out += '"';
  return out;
}

std::string describe_found(const TomlNode& node) {
  switch (node.kind) {
    case TomlKind::kBoolean:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case TomlKind::kInteger:
      return "integer `" + std::to_string(node.integer) + "`";
    case TomlKind::kFloat:
      return "floating point `" + format_float(node.floating) + "`";
    case TomlKind::kString:
      return "string " + quote_text(node.string);
    case TomlKind::kArray:
      return "sequence";
    case TomlKind::kTable:
    case TomlKind::kDateTime:
      return "map";
  }
  return "map";
}

std::string describe_kind(const TomlNode& node) {
  switch (node.kind) {
    case TomlKind::kBoolean:
      return "boolean";
    case TomlKind::kInteger:
      return "integer";
    case TomlKind::kFloat:
      return "floating point";
    case TomlKind::kString:
      return "string";
    case TomlKind::kArray:
      return "sequence";
    case TomlKind::kTable:
    case TomlKind::kDateTime:
      return "map";
  }
  return "map";
}

}  // namespace corvexis::config
