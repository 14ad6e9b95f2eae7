#include "toml_text.hpp"

#include <algorithm>
#include <string>

#include "line_index.hpp"

namespace corvexis::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kDuplicateKey = "duplicate key";
constexpr std::string_view kUnclosedTable = "unclosed table, expected `]`";
constexpr std::string_view kUnquotedString = "string values must be quoted";
constexpr std::string_view kDeepKey = "invalid key: more than 17 dotted parts";
constexpr std::string_view kBadBareKey =
    "invalid bare key, expected ASCII letters, digits, `-`, `_`";

// Keys of more parts would let a small file nest tables deeply enough to
// exhaust the stack of the reader, which walks its tables recursively.
constexpr std::size_t kMaxKeyDots = 16;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_bare_key_character(char c) {
  return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '-';
}

// Bytes that end a bare word: blanks, line breaks and TOML's punctuation.
bool ends_word(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case '.':
    case '=':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// Bytes that end a bare word standing where a value belongs.
bool ends_value_word(char c) { return c != '.' && ends_word(c); }

// The end of the quoted string that opens at `begin`, one past its closing
// quote, or the end of the line when it is not closed there.
std::size_t skip_quoted(std::string_view text, std::size_t begin) {
  const char quote = text[begin];
  std::size_t i = begin + 1;
  while (i < text.size() && text[i] != quote && text[i] != '\n') {
    i += (quote == '"' && text[i] == '\\') ? 2 : 1;
  }
  return i < text.size() && text[i] == quote ? i + 1 : std::min(i, text.size());
}

// One segment of a key, bare or quoted, starting at `begin`.
std::size_t skip_key_segment(std::string_view text, std::size_t begin) {
  if (begin >= text.size()) {
    return begin;
  }
  if (text[begin] == '"' || text[begin] == '\'') {
    return skip_quoted(text, begin);
  }
  std::size_t i = begin;
  while (i < text.size() && !ends_word(text[i])) {
    ++i;
  }
  return i;
}

// The start of the (possibly dotted) key whose last byte is at `end` - 1.
std::size_t dotted_key_start(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i > 0) {
    const char last = text[i - 1];
    if (last == '"' || last == '\'') {
      // The opening quote: for basic strings the first quote before that is
      // not escaped, i.e. not preceded by an odd run of backslashes.
      std::size_t j = i - 1;
      while (j > 0) {
        --j;
        if (text[j] != last) {
          continue;
        }
        std::size_t backslashes = 0;
        while (last == '"' && j >= backslashes + 1 && text[j - backslashes - 1] == '\\') {
          ++backslashes;
        }
        if (backslashes % 2 == 0) {
          break;
        }
      }
      i = j;
    } else {
      while (i > 0 && !ends_word(text[i - 1])) {
        --i;
      }
    }
    // A dot before this segment, perhaps with blanks around it, continues the key.
    std::size_t k = i;
    while (k > 0 && is_blank(text[k - 1])) {
      --k;
    }
    if (k == 0 || text[k - 1] != '.') {
      return i;
    }
    --k;
    while (k > 0 && is_blank(text[k - 1])) {
      --k;
    }
    if (k == i || k == 0) {
      return i;
    }
    i = k;
  }
  return i;
}

// The table header that begins at `begin` ("[" or "[["), through its closing
// brackets; the line's end when they are missing.
Span header_span(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  std::size_t opening = 0;
  while (i < text.size() && text[i] == '[' && opening < 2) {
    ++i;
    ++opening;
  }
  while (i < text.size() && text[i] != '\n') {
    if (text[i] == '"' || text[i] == '\'') {
      i = skip_quoted(text, i);
      continue;
    }
    if (text[i] == ']') {
      std::size_t closing = 0;
      while (i < text.size() && text[i] == ']' && closing < opening) {
        ++i;
        ++closing;
      }
      return {begin, i};
    }
    ++i;
  }
  return {begin, i};
}

// A key defined twice: the reader stops at the value after "=" for key-value
// pairs, at the clashing segment for dotted keys, and at or after the header
// line for table headers.
Fault duplicate_key_fault(std::string_view text, std::size_t offset, std::string_view scope,
                          std::string_view detail, bool (*parses)(std::string_view prefix)) {
  const Fault fallback{{offset, offset}, std::string(kDuplicateKey)};
  if (offset > text.size()) {
    return fallback;
  }
  if (scope == "table header") {
    std::size_t begin = offset;
    if (!parses(text.substr(0, offset))) {
      // The header is on the line that ends just before the position.
      if (offset == 0) {
        return fallback;
      }
      const std::size_t newline =
          offset >= 2 ? text.rfind('\n', offset - 2) : std::string_view::npos;
      begin = newline == std::string_view::npos ? 0 : newline + 1;
      while (begin < text.size() && is_blank(text[begin])) {
        ++begin;
      }
    }
    if (begin >= text.size() || text[begin] != '[') {
      return fallback;
    }
    return Fault{header_span(text, begin), std::string(kDuplicateKey)};
  }
  if (scope == "key-value pair") {
    if (detail.ends_with("as dotted key-value pair")) {
      return Fault{{offset, skip_key_segment(text, offset)}, std::string(kDuplicateKey)};
    }
    std::size_t i = offset;
    while (i > 0 && is_blank(text[i - 1])) {
      --i;
    }
    if (i == 0 || text[i - 1] != '=') {
      return fallback;
    }
    --i;
    while (i > 0 && is_blank(text[i - 1])) {
      --i;
    }
    if (i == 0) {
      return fallback;
    }
    return Fault{{dotted_key_start(text, i), i}, std::string(kDuplicateKey)};
  }
  return fallback;
}

bool is_unclosed_header(std::string_view text, std::size_t offset, std::string_view detail) {
  if (detail == "encountered end-of-file") {
    return true;
  }
  if (!detail.starts_with("expected ']'")) {
    return false;
  }
  return offset >= text.size() || text[offset] == '\n' || text[offset] == '\r' ||
         text[offset] == '#';
}

// A bare word where a value belongs, e.g. `enabled = yes` or `url = http://x`.
std::optional<Span> unquoted_word(std::string_view text, std::size_t offset, std::string_view scope,
                                  std::string_view detail) {
  const bool undetermined = scope == "value" && (detail == "could not determine value type" ||
                                                 detail == "values may not begin with underscores");
  if (!undetermined && scope != "boolean" && scope != "floating-point") {
    return std::nullopt;
  }
  std::size_t begin = std::min(offset, text.size());
  while (begin > 0 && !ends_value_word(text[begin - 1])) {
    --begin;
  }
  std::size_t end = begin;
  while (end < text.size() && !ends_value_word(text[end])) {
    ++end;
  }
  if (end == begin) {
    return std::nullopt;
  }
  const char first = text[begin];
  const bool word_like =
      is_ascii_letter(first) || first == '_' || static_cast<unsigned char>(first) >= 0x80;
  const bool not_a_number = !is_digit(first) && first != '+' && first != '-' && first != '.';
  if (word_like || (undetermined && not_a_number)) {
    return Span{begin, end};
  }
  return std::nullopt;
}

// Control characters in the reader's descriptions (it quotes what it saw)
// would break the report's last line.
std::string readable(std::string_view description) {
  std::string out;
  for (char c : description) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (byte >= 0x10) {
        out += kHex[byte >> 4];
      }
      out += kHex[byte & 0xF];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

// The first offset outside strings and comments (a leading byte-order mark
// excepted) for which `hit` is true.
template <class Hit>
std::optional<std::size_t> find_outside_strings(std::string_view text, Hit hit) {
  std::size_t i = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      const std::size_t newline = text.find('\n', i);
      i = newline == std::string_view::npos ? text.size() : newline;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::string_view triple = c == '"' ? "\"\"\"" : "\'\'\'";
      if (text.substr(i, 3) == triple) {
        // A multi-line string ends at the first unescaped triple quote; up to
        // two more quotes after it still belong to the string.
        i += 3;
        while (i < text.size()) {
          if (c == '"' && text[i] == '\\') {
            i += 2;
            continue;
          }
          if (text.substr(i, 3) == triple) {
            i += 3;
            for (int extra = 0; extra < 2 && i < text.size() && text[i] == c; ++extra) {
              ++i;
            }
            break;
          }
          ++i;
        }
        continue;
      }
      i = skip_quoted(text, i);
      continue;
    }
    if (hit(i)) {
      return i;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_stray_non_ascii(std::string_view text) {
  return find_outside_strings(
      text, [&](std::size_t i) { return static_cast<unsigned char>(text[i]) >= 0x80; });
}

std::optional<std::size_t> find_overlong_key(std::string_view text) {
  std::size_t dots = 0;
  return find_outside_strings(text, [&](std::size_t i) {
    switch (text[i]) {
      case '.':
        return ++dots > kMaxKeyDots;
      case '=':
      case '\n':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',':
        dots = 0;
        return false;
      default:
        return false;
    }
  });
}

std::optional<Fault> check_bare_key(std::string_view text, std::size_t offset) {
  if (offset >= text.size() || text[offset] == '"' || text[offset] == '\'') {
    return std::nullopt;
  }
  for (std::size_t i = offset; i < text.size() && !ends_word(text[i]);) {
    if (!is_bare_key_character(text[i])) {
      return stray_character_fault(text, i);
    }
    ++i;
  }
  return std::nullopt;
}

Fault overlong_key_fault(std::size_t offset) {
  return Fault{{offset, offset + 1}, std::string(kDeepKey)};
}

Fault stray_character_fault(std::string_view text, std::size_t offset) {
  const std::size_t end = std::min(offset + lead_sequence_length(text[offset]), text.size());
  return Fault{{offset, end}, std::string(kBadBareKey)};
}

Fault describe_reader_fault(std::string_view text, std::size_t offset, std::string_view description,
                            bool (*parses)(std::string_view prefix)) {
  constexpr std::string_view kPreamble = "Error while parsing ";
  std::string_view scope;
  std::string_view detail = description;
  if (description.starts_with(kPreamble)) {
    const std::string_view rest = description.substr(kPreamble.size());
    const std::size_t colon = rest.find(": ");
    if (colon != std::string_view::npos) {
      scope = rest.substr(0, colon);
      detail = rest.substr(colon + 2);
    }
  }

  if (detail.starts_with("cannot redefine existing") ||
      (detail.starts_with("cannot insert '") && detail.ends_with("' into existing inline table"))) {
    return duplicate_key_fault(text, offset, scope, detail, parses);
  }
  if (scope == "table header" && is_unclosed_header(text, offset, detail)) {
    return Fault{{offset, offset + 1}, std::string(kUnclosedTable)};
  }
  if (const auto word = unquoted_word(text, offset, scope, detail)) {
    return Fault{*word, std::string(kUnquotedString)};
  }
  if (scope.empty()) {
    return Fault{{offset, offset}, readable(description)};
  }
  return Fault{{offset, offset}, "invalid " + std::string(scope) + ": " + readable(detail)};
}

std::optional<Span> token_value_on_line(std::string_view text, std::size_t offset) {
  if (text.empty()) {
    return std::nullopt;
  }
  offset = std::min(offset, text.size() - 1);
  const std::size_t newline = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) {
    line_end = text.size();
  }
  if (line_end > line_start && text[line_end - 1] == '\r') {
    --line_end;
  }
  constexpr std::string_view kKey = "token";
  const std::string_view line = text.substr(line_start, line_end - line_start);
  for (std::size_t at = line.find(kKey); at != std::string_view::npos;
       at = line.find(kKey, at + 1)) {
    const char before = at == 0 ? ' ' : line[at - 1];
    if (std::string_view(" \t.{,\"'").find(before) == std::string_view::npos) {
      continue;
    }
    std::size_t next = at + kKey.size();
    if (before == '"' || before == '\'') {
      if (next >= line.size() || line[next] != before) {
        continue;
      }
      ++next;
    }
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) {
      ++next;
    }
    if (next >= line.size() || line[next] != '=') {
      continue;
    }
    ++next;
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) {
      ++next;
    }
    return Span{line_start + next, line_end};
  }
  return std::nullopt;
}

}  // namespace corvexis::config
