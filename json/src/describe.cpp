#include "describe.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdio>

#include "corvexis/support/icu.hpp"

namespace corvexis::json::detail {
namespace {

// Characters shown as they are: everything but controls, format characters,
// surrogates, private-use and unassigned code points, separators other than
// the plain space, and marks that extend the preceding character.
bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) {
    return true;
  }
  if (c < 0xA0) {
    return false;
  }
  // ICU is loaded here, on the first non-ASCII character described; without
  // it the character is shown escaped.
  const icu::IcuCommon& unicode = icu::common();
  if (unicode.char_type == nullptr) {
    return false;
  }
  switch (unicode.char_type(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      break;
  }
  return unicode.has_binary_property(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) == 0;
}

// Decodes one character of valid UTF-8 and advances `i` past it.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (int k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += length;
  return c;
}

}  // namespace

// Not config's: faults pad a large float's shortest digits with zeros, settings print it exactly.
std::string format_float(double value) {
  // Shortest round-trip digits first, then laid out without an exponent.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const auto count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.type) {
    case Number::Type::kUnsigned:
      return "integer `" + std::to_string(number.u) + "`";
    case Number::Type::kSigned:
      return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::kFloat:
      break;
  }
  return "floating point `" + format_float(number.f) + "`";
}

// Not config's quote_text: faults escape every unprintable character, settings only controls.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (is_printable(c)) {
      out.append(text.substr(start, i - start));
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(c));
      out += code;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvexis::json::detail
